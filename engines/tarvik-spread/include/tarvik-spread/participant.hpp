#pragma once

// The operations of distributed commit on one member's share of a spread database, reached
// the same way whether the share is this member's own (LocalParticipant) or another member's
// (over the mesh). A vote is a result, not an error: false makes the coordinator abort and the
// client run the transaction again; errors are kept for store failures, time-outs and refused
// reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-storage/batch_reader.hpp"
#include "tarvik-storage/shard.hpp"
#include "tarvik-spread/requests.hpp"
#include "tarvik-spread/spread_store.hpp"

namespace tarvik::spread {

class Participant : public tarvik::Participant, public BatchReader {
 public:
  virtual SqlResult<bool> prepare(TxId txid, MemberId primary, const std::vector<Check>& checks,
                                  const std::vector<Write>& writes) = 0;
  virtual SqlResult<void> commit(TxId txid) = 0;
  virtual SqlResult<void> abort(TxId txid) = 0;
  virtual SqlResult<bool> commit_one(const std::vector<Check>& checks, const std::vector<Write>& writes) = 0;
  virtual SqlResult<bool> validate(const std::vector<Check>& checks) = 0;
  virtual SqlResult<bool> decide(TxId txid, bool commit) = 0;
  virtual SqlResult<std::vector<PendingTx>> pending() = 0;
};

// Moving the rows of slots between members' shares.
class SlotTransfer {
 public:
  virtual ~SlotTransfer() = default;
  virtual SqlResult<std::uint64_t> export_begin(const std::vector<std::uint64_t>& slots) = 0;
  virtual SqlResult<std::vector<KeyValue>> export_page(std::uint64_t id, const std::optional<std::string>& after,
                                                       std::uint64_t limit) = 0;
  virtual SqlResult<std::optional<std::vector<KeyMaybeValue>>> export_dirty(std::uint64_t id) = 0;
  virtual SqlResult<void> export_end(std::uint64_t id) = 0;
  virtual SqlResult<void> import(const std::vector<KeyMaybeValue>& entries) = 0;
  virtual SqlResult<bool> drop_slots(const std::vector<std::uint64_t>& slots) = 0;
};

// This member's own share, under the layout version of the routing view that holds it: reads
// and votes planned under another version are refused here.
class LocalParticipant final : public Participant, public SlotTransfer {
 public:
  LocalParticipant(std::shared_ptr<SpreadStore> store, std::uint64_t version)
      : store_(std::move(store)), version_(version) {}

  const std::shared_ptr<SpreadStore>& store() const { return store_; }

  SqlResult<std::optional<std::string>> get(const std::string& tree, const std::string& key) override {
    return store_->get(version_, tree, key);
  }
  SqlResult<std::vector<std::pair<std::string, std::string>>> scan(const std::string& tree, const Bound& start,
                                                                   const Bound& end, bool reverse,
                                                                   std::size_t limit) override {
    return store_->scan(version_, tree, start, end, reverse, limit);
  }
  SqlResult<std::vector<std::optional<std::string>>> get_many(const std::string& tree,
                                                              const std::vector<std::string>& keys) override {
    return store_->get_many(version_, tree, keys, SIZE_MAX);
  }
  SqlResult<std::uint64_t> trim(const std::string& tree, std::uint64_t keep) override { return store_->trim(tree, keep); }
  SqlResult<std::int64_t> reserve(const std::string& name, std::uint64_t count, std::int64_t minimum) override;
  SqlResult<void> set_counter(const std::string& name, std::int64_t value) override {
    return store_->set_counter(name, value);
  }

  SqlResult<bool> prepare(TxId txid, MemberId primary, const std::vector<Check>& checks,
                          const std::vector<Write>& writes) override {
    return store_->prepare(version_, txid, primary, checks, writes);
  }
  SqlResult<void> commit(TxId txid) override { return store_->commit(txid); }
  SqlResult<void> abort(TxId txid) override { return store_->abort(txid); }
  SqlResult<bool> commit_one(const std::vector<Check>& checks, const std::vector<Write>& writes) override {
    return store_->commit_one(version_, checks, writes);
  }
  SqlResult<bool> validate(const std::vector<Check>& checks) override { return store_->validate(version_, checks); }
  SqlResult<bool> decide(TxId txid, bool commit) override { return store_->decide(txid, commit); }
  SqlResult<std::vector<PendingTx>> pending() override { return store_->pending(); }
  // Only this member's own share offers it: there the primary's vote, its writes and the
  // decision cost one sync instead of three; a share reached over the mesh takes the three steps.
  SqlResult<bool> commit_deciding(TxId txid, const std::vector<Check>& checks, const std::vector<Write>& writes,
                                  const std::function<void()>& on_held = {}) {
    return store_->commit_deciding(version_, txid, checks, writes, on_held);
  }

  SqlResult<std::uint64_t> export_begin(const std::vector<std::uint64_t>& slots) override {
    return store_->export_begin(slots);
  }
  SqlResult<std::vector<KeyValue>> export_page(std::uint64_t id, const std::optional<std::string>& after,
                                               std::uint64_t limit) override {
    return store_->export_page(id, after, limit);
  }
  SqlResult<std::optional<std::vector<KeyMaybeValue>>> export_dirty(std::uint64_t id) override {
    return store_->export_dirty(id);
  }
  SqlResult<void> export_end(std::uint64_t id) override {
    store_->export_end(id);
    return {};
  }
  SqlResult<void> import(const std::vector<KeyMaybeValue>& entries) override { return store_->import(entries); }
  SqlResult<bool> drop_slots(const std::vector<std::uint64_t>& slots) override { return store_->drop_slots(slots); }

 private:
  std::shared_ptr<SpreadStore> store_;
  std::uint64_t version_;
};

}  // namespace tarvik::spread
