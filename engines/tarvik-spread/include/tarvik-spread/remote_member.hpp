#pragma once

// Another member's share of a spread database, reached over the mesh: each operation is one
// request and one reply, never retried here. A member not heard from lately costs no exchange;
// it is refused at once with 08006. The wait for an answer ends with the statement it runs for
// (the interrupt installed on the calling thread): its cancel, or its time limit passing.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tarvik-spread/member_link.hpp"
#include "tarvik-spread/participant.hpp"

namespace tarvik::spread {

// The codes that pass from another member's answer unchanged; every other one becomes XX000,
// so that a code that means something only on that member is not taken for one of ours.
std::string known_sqlstate(std::string_view code);

class RemoteMember final : public Participant, public SlotTransfer {
 public:
  static constexpr std::chrono::seconds kCallLimit{30};

  // `version`: the layout version the caller planned with; none for slot transfers.
  RemoteMember(std::optional<std::uint64_t> version, std::string db, std::shared_ptr<MemberLink> link,
               MemberId member)
      : version_(version), db_(std::move(db)), link_(std::move(link)), member_(member) {}

  MemberId member() const { return member_; }

  SqlResult<std::optional<std::string>> get(const std::string& tree, const std::string& key) override;
  SqlResult<std::vector<std::pair<std::string, std::string>>> scan(const std::string& tree, const Bound& start,
                                                                   const Bound& end, bool reverse,
                                                                   std::size_t limit) override;
  // GetMany calls, each under the batch budget, until every key is answered.
  SqlResult<std::vector<std::optional<std::string>>> get_many(const std::string& tree,
                                                              const std::vector<std::string>& keys) override;
  SqlResult<std::uint64_t> trim(const std::string& tree, std::uint64_t keep) override;
  SqlResult<std::int64_t> reserve(const std::string& name, std::uint64_t count, std::int64_t minimum) override;
  SqlResult<void> set_counter(const std::string& name, std::int64_t value) override;

  // A transaction whose checks and writes would pass the batch budget goes as Stage parts
  // and one PrepareStaged or CommitStaged; one that fits goes as a Prepare or CommitOne, as
  // members have always read them.
  SqlResult<bool> prepare(TxId txid, MemberId primary, const std::vector<Check>& checks,
                          const std::vector<Write>& writes) override;
  SqlResult<void> commit(TxId txid) override;
  SqlResult<void> abort(TxId txid) override;
  SqlResult<bool> commit_one(const std::vector<Check>& checks, const std::vector<Write>& writes) override;
  SqlResult<bool> validate(const std::vector<Check>& checks) override;
  SqlResult<bool> decide(TxId txid, bool commit) override;
  SqlResult<std::vector<PendingTx>> pending() override;

  SqlResult<std::uint64_t> export_begin(const std::vector<std::uint64_t>& slots) override;
  SqlResult<std::vector<KeyValue>> export_page(std::uint64_t id, const std::optional<std::string>& after,
                                               std::uint64_t limit) override;
  SqlResult<std::optional<std::vector<KeyMaybeValue>>> export_dirty(std::uint64_t id) override;
  SqlResult<void> export_end(std::uint64_t id) override;
  SqlResult<void> import(const std::vector<KeyMaybeValue>& entries) override;
  SqlResult<bool> drop_slots(const std::vector<std::uint64_t>& slots) override;

  // The number of rows of tree "data" the member holds.
  SqlResult<std::uint64_t> count();

 private:
  // One exchange: the Reply, or the failure of getting one. `in_doubt`, when given, is set on
  // a failure after the request went out: the member may act on it all the same. A cancel or
  // the time limit of the statement on whose behalf this runs ends the wait with its 57014.
  SqlResult<Reply> exchange(const Req& request, bool* in_doubt = nullptr);
  template <class T, class C = json::JsonCodec<T>>
  SqlResult<T> call(const Req& request, bool* in_doubt = nullptr);
  // Sends the checks and writes as Stage parts under the txid; gives the number of parts, or
  // none when they fit one usual call.
  SqlResult<std::optional<std::uint64_t>> stage_if_large(TxId txid, const std::vector<Check>& checks,
                                                         const std::vector<Write>& writes);

  std::optional<std::uint64_t> version_;
  std::string db_;
  std::shared_ptr<MemberLink> link_;
  MemberId member_;
};

}  // namespace tarvik::spread
