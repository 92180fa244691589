/*
 * Serves a transaction's reads over data spread across several members, with its own unsent writes
 * laid on top. A point read tries those writes, then keys already read, then ranges already kept,
 * and only then asks the owning member. Range reads merge sorted pages from each member through
 * cursors. What members answer is logged with hashes in read_log_, so that the commit can confirm
 * it, and take finally moves the log and the writes out.
 */
#include "tarvik-storage/spread_overlay.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <system_error>
#include <unordered_set>

#include "tarvik-storage/batch_reader.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "vellistor/try.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-text/sha256.hpp"
#include "tarvik-text/sha256_hasher.hpp"

namespace tarvik::inline storage {

namespace {

// From this many keys in all, the members are asked at once.
constexpr std::size_t kPrefetchAtOnce = 256;

// A range read's hash: each key and value after its length in 4 bytes, big-endian, and the
// first half of the digest kept.
void update_sized(Sha256& h, std::string_view b) {
  // The length keeps neighbours apart: without it "ab" then "c" would hash like "a" then "bc". A
  // size of 258 is written as 00 00 01 02.
  const auto n = static_cast<std::uint32_t>(b.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  h.update(std::string_view(len, 4));
  h.update(b);
}

Hash16 first_half(const Sha256::Digest& full) {
  Hash16 h{};
  std::copy_n(full.begin(), h.size(), h.begin());
  return h;
}

// One member's share of a merged range visit.
struct Cursor {
  MemberId member = 0;
  std::shared_ptr<Participant> participant;
  // Pairs fetched but not yet merged, in the direction of the visit.
  std::deque<std::pair<std::string, std::string>> queue;
  // Every pair fetched, handed on or not, because the logged hash must cover all that the member
  // returned.
  std::vector<std::pair<std::string, std::string>> observed;
  // The key after which the next page resumes; empty until a page has brought a pair.
  std::optional<std::string> last_fetched;
  bool exhausted = false;
};

// Whether a range starting at `a` begins at or before one starting at `b`.
bool starts_by(const Bound& a, const Bound& b) {
  if (a.kind == Bound::Kind::Unbounded) return true;
  if (b.kind == Bound::Kind::Unbounded) return false;
  if (a.key != b.key) return a.key < b.key;
  // At the same key an included start covers both kinds, while an excluded one covers only another
  // excluded start, as it misses the key itself.
  return a.kind == Bound::Kind::Included || b.kind == Bound::Kind::Excluded;
}
// Whether a range ending at `a` reaches at least as far as one ending at `b`.
bool ends_by(const Bound& a, const Bound& b) {
  if (a.kind == Bound::Kind::Unbounded) return true;
  if (b.kind == Bound::Kind::Unbounded) return false;
  if (a.key != b.key) return a.key > b.key;
  return a.kind == Bound::Kind::Included || b.kind == Bound::Kind::Excluded;
}

// Takes the next page of every member that has none waiting.
std::expected<void, SqlError> refill(std::vector<Cursor>& cursors, const std::string& tree, const Bound& start,
                                     const Bound& end, bool reverse) {
  for (Cursor& c : cursors) {
    // After a refill an empty queue means that the member has nothing more in the range. The merge
    // relies on this: the smallest waiting key is the next one overall only if no member still has
    // unfetched pairs before it.
    if (!c.queue.empty() || c.exhausted) continue;
    Bound from = start, to = end;
    // Going forward the start moves up past the last key, and in reverse the end moves down below
    // it, so no pair is fetched twice.
    if (c.last_fetched) (reverse ? to : from) = Bound::excluded(*c.last_fetched);
    auto page = TARVIK_TRY(c.participant->scan(tree, from, to, reverse, SpreadOverlay::page_size));
    // Only a short page proves the end. A member holding exactly one full page is asked again and
    // answers with an empty one.
    if (page.size() < SpreadOverlay::page_size) c.exhausted = true;
    if (!page.empty()) c.last_fetched = page.back().first;
    for (auto& kv : page) {
      c.observed.push_back(kv);
      c.queue.push_back(std::move(kv));
    }
  }
  return {};
}

// Logs what each member gave a visit of the range, for the commit to confirm.
void log_visit(std::vector<SpreadRead>& read_log, const std::string& tree, const Bound& start, const Bound& end,
               bool reverse, std::vector<Cursor>& cursors) {
  for (Cursor& c : cursors) {
    auto& seen = c.observed;
    // Put back in ascending order, so that the hash does not depend on the direction of the visit.
    if (reverse) std::reverse(seen.begin(), seen.end());
    Sha256 h;
    for (const auto& [k, v] : seen) {
      update_sized(h, k);
      update_sized(h, v);
    }
    Bound s = start, e = end;
    // A member not read to its end vouches only for the part it returned. A forward visit from a
    // to z whose last page ended at m is logged as a to m, so a later change at p does not disturb
    // it.
    if (!c.exhausted && c.last_fetched) (reverse ? s : e) = Bound::included(*c.last_fetched);
    read_log.push_back(SpreadRead{c.member, RangeCheck{tree, std::move(s), std::move(e), first_half(h.finish())}});
  }
}

}  // namespace

Hash16 check_hash(std::string_view bytes) {
  // The shared digest keeps a context per thread: every read of a spread run is hashed.
  return first_half(sha256_digest(bytes));
}

SpreadOverlay::SpreadOverlay(std::shared_ptr<const ShardReader> reader,
                             std::shared_ptr<SequenceBlockCache> cache)
    : reader_(std::move(reader)), cache_(std::move(cache)) {}

std::expected<std::optional<std::string>, SqlError> SpreadOverlay::lookup(const std::string& tree,
                                                                          const std::string& key) {
  // A buffered delete is an entry without a value, and it answers that the key is absent without
  // asking a member.
  if (const OverlayEntry* own = writes_.find(tree, key)) return *own;
  // Absent keys are remembered too, so a repeated read gives the same answer and is logged once.
  if (auto t = read_keys_.find(tree); t != read_keys_.end())
    if (auto known = t->second.find(key); known != t->second.end()) return known->second;
  if (const Covered* c = covering(tree, key)) {
    // The kept range holds all the members' pairs between its bounds, so a key missing from it
    // does not exist there.
    auto it = c->pairs.find(key);
    return it == c->pairs.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  const MemberId member = reader_->owner(tree, key);
  auto value = TARVIK_TRY(reader_->participant(member)->get(tree, key));
  remember_read(member, tree, key, value);
  return value;
}

void SpreadOverlay::remember_read(MemberId member, const std::string& tree, std::string key,
                                  std::optional<std::string> value) {
  // An absent key is logged without a hash, which keeps it distinct from a key holding an empty
  // value.
  std::optional<Hash16> hash;
  if (value) hash = check_hash(*value);
  // The log copies the key before the next line moves it away.
  read_log_.push_back(SpreadRead{member, KeyCheck{tree, key, hash}});
  read_keys_[tree].emplace(std::move(key), std::move(value));
}

std::expected<void, SqlError> SpreadOverlay::prefetch(const std::string& tree, const std::vector<std::string>& keys) {
  std::map<MemberId, std::vector<std::string>> by_member;
  std::unordered_set<std::string_view> asked;
  asked.reserve(keys.size());
  const auto* read = [&]() -> const std::unordered_map<std::string, std::optional<std::string>>* {
    auto t = read_keys_.find(tree);
    return t == read_keys_.end() ? nullptr : &t->second;
  }();
  for (const auto& key : keys) {
    // The insert stands last so that only keys really needing a fetch are marked. A key given
    // twice is asked for and logged once.
    if (writes_.find(tree, key) || (read && read->contains(key)) || covering(tree, key) || !asked.insert(key).second)
      continue;
    by_member[reader_->owner(tree, key)].push_back(key);
  }
  using Values = std::expected<std::vector<std::optional<std::string>>, SqlError>;
  auto read_from = [&tree](const std::shared_ptr<Participant>& participant,
                           const std::vector<std::string>& wanted) -> Values {
    // A participant that can batch answers in one call; any other is asked key by key, up to the
    // first failure.
    if (auto* batch = dynamic_cast<BatchReader*>(participant.get())) return batch->get_many(tree, wanted);
    std::vector<std::optional<std::string>> values;
    values.reserve(wanted.size());
    for (const auto& key : wanted) values.push_back(TARVIK_TRY(participant->get(tree, key)));
    return values;
  };
  std::size_t total = 0;
  for (const auto& [member, wanted] : by_member) total += wanted.size();
  // Many keys over several members are asked of all of them at once, each on a thread of its
  // own but the last: each answer is a round trip, and none waits for another's. The answers
  // are taken in member order all the same, up to the first failure, as when asked in turn.
  std::vector<std::future<Values>> fetching;
  if (by_member.size() > 1 && total >= kPrefetchAtOnce) {
    for (auto it = by_member.begin(); std::next(it) != by_member.end(); ++it)
      try {
        // The threads hold references to the key lists and to tree. The lists live in by_member,
        // declared before fetching and so destroyed after it, and a list is moved from only once
        // its own answer is in.
        fetching.push_back(std::async(std::launch::async, read_from, reader_->participant(it->first), std::cref(it->second)));
      } catch (const std::system_error&) {
        break;  // no thread to spare: the rest in turn
      }
  }
  // Threads still asking when one fails are waited for as `fetching` goes.
  std::size_t index = 0;
  for (auto& [member, wanted] : by_member) {
    // Futures were started in map order, so the index pairs each with its member. With three
    // members and two futures, 0 and 1 are awaited and 2 is read on this thread.
    Values values = index < fetching.size() ? fetching[index].get() : read_from(reader_->participant(member), wanted);
    ++index;
    if (!values) return std::unexpected(std::move(values.error()));
    // Answers are matched to keys by position alone, so a different count would store values under
    // wrong keys.
    if (values->size() != wanted.size()) internal_fault("a batched read answered for other keys");
    for (std::size_t i = 0; i < wanted.size(); ++i)
      remember_read(member, tree, std::move(wanted[i]), std::move((*values)[i]));
  }
  return {};
}

std::expected<void, SqlError> prefetch_spread_data(StorageTx& tx, const std::vector<std::string>& keys) {
  SpreadOverlay* overlay = tx.spread_overlay();
  // Without an overlay there is nowhere to keep the values, so this succeeds without reading.
  if (!overlay || keys.empty()) return {};
  return overlay->prefetch("data", keys);
}

void SpreadOverlay::record(const std::string& tree, const std::string& key, OverlayEntry entry) {
  writes_.record(tree, key, std::move(entry));
}

// Hands fn the range in key order, or backwards in reverse, until fn returns false. The
// transaction's own write replaces a member's pair under the same key, and its own delete hides
// it. If a page fails, the error is returned after some pairs may already have been handed over,
// and the visit is neither kept nor logged.
std::expected<void, SqlError> SpreadOverlay::visit(
    const std::string& tree, const Bound& start, const Bound& end, bool reverse,
    const std::function<bool(const std::string&, const std::string&)>& fn) {
  std::vector<Cursor> cursors;
  // A range inside one read whole before is taken from what that read kept.
  const Covered* kept = covering(tree, start, end);
  if (kept) {
    Cursor c;
    // Marked exhausted so that refill never calls this cursor's participant, which is null.
    c.exhausted = true;
    auto from = start.kind == Bound::Kind::Unbounded ? kept->pairs.begin()
                : start.kind == Bound::Kind::Included ? kept->pairs.lower_bound(start.key)
                                                      : kept->pairs.upper_bound(start.key);
    for (auto it = from; it != kept->pairs.end() && before_end(it->first, end); ++it) c.queue.push_back(*it);
    if (reverse) std::reverse(c.queue.begin(), c.queue.end());
    cursors.push_back(std::move(c));
  } else {
    for (MemberId m : reader_->members(tree)) cursors.push_back(Cursor{m, reader_->participant(m), {}, {}, {}, false});
  }

  const auto own = writes_.within(tree, start, end, reverse);
  auto before = [&](const std::string& a, const std::string& b) { return reverse ? a > b : a < b; };

  std::size_t next = 0;
  bool stopped = false;
  std::string last_handed;
  auto hand = [&](const std::string& k, const std::string& v) {
    if (!fn(k, v)) {
      stopped = true;
      // Set only when the visitor stops; it then becomes the end of the range that is kept.
      last_handed = k;
    }
    return !stopped;
  };

  while (!stopped) {
    TARVIK_TRY(refill(cursors, tree, start, end, reverse));
    Cursor* head = nullptr;
    for (Cursor& c : cursors)
      if (!c.queue.empty() && (!head || before(c.queue.front().first, head->queue.front().first))) head = &c;
    // No member has a pair left, so the remaining own writes all lie after the last one and are
    // handed over in turn.
    if (!head) {
      while (!stopped && next < own.size()) {
        auto [ok, oe] = own[next++];
        if (oe->has_value()) hand(*ok, **oe);
      }
      break;
    }
    const std::string& hk = head->queue.front().first;
    // Own writes that come before the next member pair go first; deletes among them are stepped
    // over silently.
    while (!stopped && next < own.size() && before(*own[next].first, hk)) {
      auto [ok, oe] = own[next++];
      if (oe->has_value()) hand(*ok, **oe);
    }
    if (stopped) break;
    std::pair<std::string, std::string> pair = std::move(head->queue.front());
    head->queue.pop_front();
    // Both sides have this key. The own write is used up here together with the member's pair, or
    // it would be handed over a second time.
    if (next < own.size() && *own[next].first == pair.first) {
      auto oe = own[next++].second;
      if (oe->has_value()) hand(pair.first, **oe);
    } else {
      hand(pair.first, pair.second);
    }
  }

  // The kept range was logged when it was first read, so serving from it adds nothing to the log.
  if (kept) return {};
  if (keep_visits_ && !reverse) {
    // Every member's pairs up to the key the visitor stopped at were read, and no further.
    Covered read{start, stopped ? Bound::included(last_handed) : end, {}};
    // Only what members returned is kept, without own writes, which lookup and visit lay on top
    // again. Pages may run past the stop: if the visitor stopped at k and a page reached p, the
    // pairs after k are left out here, though the logged hash still includes them.
    for (const Cursor& c : cursors)
      for (const auto& [k, v] : c.observed)
        if (before_end(k, read.end)) read.pairs.emplace(k, v);
    covered_[tree].push_back(std::move(read));
  }
  log_visit(read_log_, tree, start, end, reverse, cursors);
  return {};
}

// Reads members' pairs into a kept range without handing them to anyone, and returns the bound up
// to which the range is now kept. That is end if everything fitted, or else the last key taken,
// included, from which the caller can go on.
std::expected<Bound, SqlError> SpreadOverlay::cover(const std::string& tree, const Bound& start, const Bound& end,
                                                    std::size_t limit) {
  if (covering(tree, start, end)) return end;
  std::vector<Cursor> cursors;
  for (MemberId m : reader_->members(tree)) cursors.push_back(Cursor{m, reader_->participant(m), {}, {}, {}, false});
  Covered read{start, end, {}};
  for (;;) {
    TARVIK_TRY(refill(cursors, tree, start, end, false));
    Cursor* head = nullptr;
    for (Cursor& c : cursors)
      if (!c.queue.empty() && (!head || c.queue.front().first < head->queue.front().first)) head = &c;
    if (!head) break;
    auto pair = std::move(head->queue.front());
    head->queue.pop_front();
    // With a limit of 3 the third pair closes the range at its own key, even if no fourth exists.
    // Limits of 0 and 1 both stop after one pair.
    if (read.pairs.size() + 1 >= limit) {
      read.end = Bound::included(pair.first);
      read.pairs.insert(std::move(pair));
      break;
    }
    read.pairs.insert(std::move(pair));
  }
  Bound kept_end = read.end;
  covered_[tree].push_back(std::move(read));
  log_visit(read_log_, tree, start, end, false, cursors);
  return kept_end;
}

// The pointer leads into the tree's list of kept ranges and may dangle once another range is added
// to it.
const SpreadOverlay::Covered* SpreadOverlay::covering(const std::string& tree, const std::string& key) const {
  auto t = covered_.find(tree);
  if (t == covered_.end()) return nullptr;
  for (const Covered& c : t->second)
    if (in_range(key, c.start, c.end)) return &c;
  return nullptr;
}

// One kept range must span the whole request; two that adjoin are not joined.
const SpreadOverlay::Covered* SpreadOverlay::covering(const std::string& tree, const Bound& start,
                                                      const Bound& end) const {
  auto t = covered_.find(tree);
  if (t == covered_.end()) return nullptr;
  for (const Covered& c : t->second)
    if (starts_by(c.start, start) && ends_by(c.end, end)) return &c;
  return nullptr;
}

std::string SpreadOverlay::next_append_key() {
  // Drawn with the first append: most runs append nothing, and drawing costs more than a read.
  if (appends_ == 0) random_bytes(identity_.data(), identity_.size());
  std::string key = spread_append_marker();
  key.append(reinterpret_cast<const char*>(identity_.data()), identity_.size());
  key += be64(appends_++);
  return key;
}

// Ends the overlay's use: the log and the writes are moved out and the reader is released, so no
// further read can be made through it.
SpreadOverlay::Taken SpreadOverlay::take() && {
  writes_.drop_undo();
  Taken t{std::move(read_log_), std::move(writes_.entries())};
  reader_.reset();
  return t;
}

}  // namespace tarvik::storage
