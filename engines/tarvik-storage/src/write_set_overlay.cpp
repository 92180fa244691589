/*
 * Lays a transaction's pending writes over a store reader, so that reads see them although nothing
 * here writes to the store. OverlayWrites holds them per tree in key order, an empty entry
 * standing for a delete, and logs what each write replaced while a mark is open. PreExecOverlay
 * consults it first, turns to the store for the rest, and notes in read_log_ the keys and ranges
 * that were read there.
 */
#include "tarvik-storage/write_set_overlay.hpp"

#include <algorithm>

#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

vellistor::KeyBound to_store(const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included: return vellistor::KeyBound::included(b.key);
    case Bound::Kind::Excluded: return vellistor::KeyBound::excluded(b.key);
    case Bound::Kind::Unbounded: break;
  }
  return vellistor::KeyBound::unbounded();
}

}  // namespace

std::expected<std::optional<std::string>, SqlError> PreExecOverlay::lookup(
    const std::string& tree, const std::string& key) {
  // An own write, or own delete as nullopt, answers without a log entry, since the store had no
  // part in it. Other keys are logged before the store is asked, so absent keys and failed reads
  // are in the log too.
  if (const OverlayEntry* own = writes_.find(tree, key)) return *own;
  read_log_.push_back(ReadKey{tree, key});
  return from_store(reader_.get(tree, key));
}

const OverlayEntry* OverlayWrites::find(const std::string& tree, const std::string& key) const {
  auto t = writes_.find(tree);
  if (t == writes_.end()) return nullptr;
  auto k = t->second.find(key);
  return k == t->second.end() ? nullptr : &k->second;
}

void OverlayWrites::record(const std::string& tree, const std::string& key, OverlayEntry entry) {
  auto& m = writes_[tree];
  // One walk of the tree finds the key or the place for it.
  auto it = m.lower_bound(key);
  // No prior means the key had no entry; a prior that is itself empty means it had a delete, which
  // undo must put back.
  std::optional<OverlayEntry> prior;
  if (it != m.end() && it->first == key) {
    prior = std::move(it->second);
    it->second = std::move(entry);
  } else {
    m.emplace_hint(it, key, std::move(entry));
  }
  if (!marks_.empty()) undo_.push_back(Undo{tree, key, std::move(prior)});
}

// The pointers lead into writes_, so they must be used before undo_to can erase an entry.
std::vector<std::pair<const std::string*, const OverlayEntry*>> OverlayWrites::within(const std::string& tree,
                                                                                    const Bound& start,
                                                                                    const Bound& end,
                                                                                    bool reverse) const {
  std::vector<std::pair<const std::string*, const OverlayEntry*>> own;
  auto t = writes_.find(tree);
  if (t == writes_.end()) return own;
  // Only the entries within the bounds are walked: a statement that writes many keys of a
  // tree and reads a small range of it per row must not pay for every key it wrote before.
  const auto& m = t->second;
  auto it = start.kind == Bound::Kind::Unbounded  ? m.begin()
            : start.kind == Bound::Kind::Included ? m.lower_bound(start.key)
                                                  : m.upper_bound(start.key);
  for (; it != m.end() && before_end(it->first, end); ++it) own.emplace_back(&it->first, &it->second);
  if (reverse) std::reverse(own.begin(), own.end());
  return own;
}

std::size_t OverlayWrites::mark() {
  marks_.push_back(undo_.size());
  return marks_.size() - 1;
}

void OverlayWrites::release(std::size_t index) {
  if (marks_.size() > index) marks_.resize(index);
  // The writes stay. Undo entries go only with the last mark, because an outer mark still needs
  // them to take back what was written under an inner one.
  if (marks_.empty()) undo_.clear();
}

std::expected<void, SqlError> OverlayWrites::undo_to(std::size_t index) {
  if (index >= marks_.size())
    return std::unexpected(SqlError{sqlstate::internal_error, "no savepoint " + std::to_string(index)});
  const std::size_t from = marks_[index];
  // Newest first, so a key written twice ends at its oldest state: if k was unset at the mark,
  // then set to 1 and to 2, the first step restores 1 and the second erases k.
  while (undo_.size() > from) {
    Undo u = std::move(undo_.back());
    undo_.pop_back();
    auto& m = writes_[u.tree];
    if (u.prior)
      m[u.key] = std::move(*u.prior);
    else
      m.erase(u.key);
  }
  // Later marks go but this one stays, so the same index can be undone to again.
  marks_.resize(index + 1);
  return {};
}

void PreExecOverlay::record(const std::string& tree, const std::string& key, OverlayEntry entry) {
  writes_.record(tree, key, std::move(entry));
}

bool PreExecOverlay::has_tombstone(const std::string& tree, const std::string& key) const {
  const OverlayEntry* own = writes_.find(tree, key);
  return own && !own->has_value();
}

// Merges two runs sorted the same way, own writes and the store's scan. fn returns false to stop,
// while the scan's callback returns true to stop.
std::expected<void, SqlError> PreExecOverlay::visit(
    const std::string& tree, const Bound& start, const Bound& end, bool reverse,
    const std::function<bool(const std::string&, const std::string&)>& fn) {
  const auto own = writes_.within(tree, start, end, reverse);
  std::size_t next = 0;
  bool stopped = false;
  std::optional<std::string> last;
  auto before = [&](const std::string& a, const std::string& b) { return reverse ? a > b : a < b; };
  auto hand = [&](const std::string& k, const std::string& v) {
    last = k;
    if (!fn(k, v)) stopped = true;
    return !stopped;
  };
  auto scan = reader_.scan(
      tree, to_store(start), to_store(end),
      [&](vellistor::BytesView key, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
        std::string k(key);
        while (next < own.size() && before(*own[next].first, k)) {
          auto [ok, oe] = own[next++];
          if (oe->has_value() && !hand(*ok, **oe)) return true;
        }
        // The own entry hides the stored one: a value is handed over in its place, a delete skips
        // the key, and the stored value is never read.
        if (next < own.size() && *own[next].first == k) {
          auto oe = own[next++].second;
          if (oe->has_value() && !hand(k, **oe)) return true;
          return false;
        }
        auto v = reader_.read_value(ref);
        if (!v) return std::unexpected(v.error());
        return !hand(k, *v);
      },
      {.prefix = std::nullopt, .reverse = reverse});
  if (!scan) return std::unexpected(sql_error_from_store(scan.error()));
  // Own keys beyond the last stored one, or all of them when the store has none in the range.
  while (!stopped && next < own.size()) {
    auto [ok, oe] = own[next++];
    if (oe->has_value()) hand(*ok, **oe);
  }
  // A visit cut short depends only on keys up to the last one handed over: stopped at c, a forward
  // visit logs start to c inclusive, a reverse one c to end.
  if (stopped && last) {
    if (reverse)
      read_log_.push_back(ReadRange{tree, Bound::included(*last), end});
    else
      read_log_.push_back(ReadRange{tree, start, Bound::included(*last)});
  } else {
    read_log_.push_back(ReadRange{tree, start, end});
  }
  return {};
}

std::expected<std::uint64_t, SqlError> PreExecOverlay::count(const std::string& tree,
                                                             const Bound& start,
                                                             const Bound& end) {
  std::int64_t n = 0;
  auto scan = reader_.scan(tree, to_store(start), to_store(end),
                           [&](vellistor::BytesView, const vellistor::ValueRef&)
                               -> vellistor::Result<bool> {
                             ++n;
                             return false;
                           });
  if (!scan) return std::unexpected(sql_error_from_store(scan.error()));
  // Corrects the stored count by own writes: with a, b and c stored, deleting b, overwriting c and
  // adding d gives 3 - 1 + 1 = 3.
  for (auto [k, e] : writes_.within(tree, start, end, false)) {
    auto under = reader_.get(tree, *k);
    if (!under) return std::unexpected(sql_error_from_store(under.error()));
    if (e->has_value() && !under->has_value()) ++n;
    if (!e->has_value() && under->has_value()) --n;
  }
  read_log_.push_back(ReadRange{tree, start, end});
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace tarvik::storage
