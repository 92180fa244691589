// Carrying the rows of chosen slots from one member's share to another's: an export hands
// out the rows of a fixed snapshot page by page and collects every key written into its slots
// meanwhile, to hand those over once the slots are frozen.

#include <openssl/rand.h>

#include <mutex>

#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-spread/spread_store.hpp"

namespace tarvik::spread {

using tarvik::from_store;

namespace {

SqlError no_such_export() { return SqlError{std::string(sqlstate::invalid_parameter_value), "no such export"}; }

std::bitset<kSlotCount> slot_set(const std::vector<std::uint64_t>& slots) {
  std::bitset<kSlotCount> set;
  for (auto s : slots)
    if (s < kSlotCount) set.set(s);
  return set;
}

constexpr std::size_t kDeleteBatch = 2000;

// A page, or one hand-over of written keys, stops growing once its keys and values pass this
// many bytes. Between members it travels in one mesh frame (16 MiB at most) as JSON, where a
// byte takes up to four characters: a count of entries alone lets rows of a few kilobytes
// overflow the frame, and the move then fails at the same page every time it is tried. Smaller
// frames also keep the other calls on the same link from waiting long behind one.
constexpr std::size_t kReplyBytes = std::size_t{512} << 10;


}  // namespace

SqlResult<std::uint64_t> SpreadStore::export_begin(const std::vector<std::uint64_t>& slots) {
  std::uint64_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1)
    return std::unexpected(SqlError{std::string(sqlstate::internal_error), "the system's random generator failed"});
  id >>= 1;
  // The snapshot is taken under the exports mutex, which a write takes to mark its rows only
  // once they can be read: each write after the snapshot lands in `dirty`.
  std::lock_guard exports(exports_mu_);
  vellistor::ReadTxn snapshot = store_.begin_read();
  exports_.insert_or_assign(id, ExportSession{slots, slot_set(slots), std::move(snapshot), {}});
  return id;
}

SqlResult<std::vector<KeyValue>> SpreadStore::export_page(std::uint64_t id, const std::optional<std::string>& after,
                                                          std::uint64_t limit) {
  std::lock_guard lock(exports_mu_);
  auto it = exports_.find(id);
  if (it == exports_.end()) return std::unexpected(no_such_export());
  const ExportSession& e = it->second;
  std::vector<KeyValue> page;
  if (limit == 0) return page;
  const auto from = after ? vellistor::KeyBound::excluded(*after) : vellistor::KeyBound::unbounded();
  std::size_t bytes = 0;
  TARVIK_TRY(from_store(e.snapshot.scan(
      "data", from, vellistor::KeyBound::unbounded(),
      [&](vellistor::BytesView key, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
        if (!e.in_slots.test(data_slot(key))) return false;
        page.emplace_back(std::string(key), TARVIK_TRY(e.snapshot.read_value(ref)));
        bytes += page.back().first.size() + page.back().second.size();
        return page.size() >= limit || bytes >= kReplyBytes;
      })));
  return page;
}

SqlResult<std::optional<std::vector<KeyMaybeValue>>> SpreadStore::export_dirty(std::uint64_t id) {
  std::lock_guard lock(prepared_mu_);
  std::lock_guard exports(exports_mu_);
  auto it = exports_.find(id);
  if (it == exports_.end()) return std::unexpected(no_such_export());
  ExportSession& e = it->second;
  {
    std::shared_lock layout(layout_mu_);
    if (layout_ && !e.slots.empty())
      for (auto s : e.slots)
        if (SlotLayout::at(layout_->frozen, s) == 0) return std::nullopt;
  }
  for (const auto& [txid, p] : prepared_)
    for (const auto& w : p.writes)
      if (w.tree == "data" && e.in_slots.test(data_slot(w.key))) return std::nullopt;

  // Handed over in parts of bounded size, from the lowest key; the rest stays in the set for the
  // next call, and an empty list means that everything was handed over. Keys leave the set only
  // with their values read, so a caller who tries again after a failure still gets every key.
  vellistor::ReadTxn reader = store_.begin_read();
  std::vector<KeyMaybeValue> out;
  std::size_t bytes = 0;
  while (!e.dirty.empty() && bytes < kReplyBytes) {
    auto v = from_store(reader.get("data", *e.dirty.begin()));
    if (!v) return std::unexpected(std::move(v.error()));
    bytes += e.dirty.begin()->size() + (*v ? (*v)->size() : 0);
    out.emplace_back(std::move(e.dirty.extract(e.dirty.begin()).value()), std::move(*v));
  }
  return out;
}

void SpreadStore::export_end(std::uint64_t id) {
  std::optional<ExportSession> gone;
  std::lock_guard lock(exports_mu_);
  if (auto it = exports_.find(id); it != exports_.end()) {
    gone.emplace(std::move(it->second));
    exports_.erase(it);
  }
}

SqlResult<void> SpreadStore::import(const std::vector<KeyMaybeValue>& entries) {
  std::lock_guard apart(transfer_mu_);
  std::lock_guard lock(prepared_mu_);
  vellistor::WriteTxn txn = TARVIK_TRY(from_store(store_.begin_write()));
  for (const auto& [key, value] : entries) {
    if (value) TARVIK_TRY(from_store(txn.insert("data", key, *value)));
    else TARVIK_TRY(from_store(txn.erase("data", key)));
  }
  return from_store(txn.commit());
}

SqlResult<bool> SpreadStore::drop_slots(const std::vector<std::uint64_t>& slots) {
  {
    std::shared_lock layout(layout_mu_);
    if (!layout_) return false;
    for (auto s : slots)
      if (SlotLayout::at(layout_->owned, s) != 0 || SlotLayout::at(layout_->copy, s) != 0) return false;
  }
  TARVIK_TRY(delete_slot_rows(slots));
  return true;
}

SqlResult<std::uint64_t> SpreadStore::delete_slot_rows(const std::vector<std::uint64_t>& slots) {
  // Batch by batch, each found in a fresh snapshot from where the last one ended: the keys of
  // a big share are never all in memory, and the prepared mutex is held only while one batch
  // is written. Nothing else writes these slots meanwhile: the member serves none of them, and
  // imports wait for the transfer lock.
  std::lock_guard apart(transfer_mu_);
  const auto set = slot_set(slots);
  std::uint64_t deleted = 0;
  std::optional<std::string> cursor;
  for (;;) {
    std::vector<std::string> batch;
    {
      vellistor::ReadTxn reader = store_.begin_read();
      const auto from = cursor ? vellistor::KeyBound::excluded(*cursor) : vellistor::KeyBound::unbounded();
      TARVIK_TRY(from_store(reader.scan("data", from, vellistor::KeyBound::unbounded(),
                                        [&](vellistor::BytesView key, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                                          if (set.test(data_slot(key))) batch.emplace_back(key);
                                          return batch.size() >= kDeleteBatch;
                                        })));
    }
    if (batch.empty()) return deleted;
    std::lock_guard lock(prepared_mu_);
    vellistor::WriteTxn txn = TARVIK_TRY(from_store(store_.begin_write()));
    for (const auto& k : batch) TARVIK_TRY(from_store(txn.erase("data", k)));
    TARVIK_TRY(from_store(txn.commit()));
    deleted += batch.size();
    cursor = std::move(batch.back());
  }
}

SqlResult<std::array<std::uint64_t, kSlotCount>> SpreadStore::key_counts() const {
  std::array<std::uint64_t, kSlotCount> counts{};
  vellistor::ReadTxn reader = store_.begin_read();
  TARVIK_TRY(from_store(reader.scan("data", vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                                    [&](vellistor::BytesView key, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                                      ++counts[data_slot(key)];
                                      return false;
                                    })));
  return counts;
}

}  // namespace tarvik::spread
