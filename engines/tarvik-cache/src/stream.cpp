// The stream value: id assignment on append, exact trimming, deletion bookkeeping, range reads
// and the arithmetic of a consumer group's entries-read counter and lag.

#include "tarvik-cache/value.hpp"

namespace tarvik::cache {

namespace {

const char* kTop = "ERR The ID specified in XADD is equal or smaller than the target stream top item";

// Subtraction that stops at zero: 3 minus 5 gives 0 rather than wrapping to a huge unsigned count.
std::uint64_t minus_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::string stream_id_text(StreamId id) { return std::to_string(id.ms) + "-" + std::to_string(id.seq); }

// Nothing is changed until the id is settled, so a refused append leaves the stream as it was. On
// success last_id and added both move forward; trim and remove touch neither, which the
// entries-read arithmetic below relies on.
std::expected<StreamId, std::string> Stream::add_entry(NewStreamId wanted, std::vector<std::pair<Bytes, Bytes>> pairs,
                                                       std::uint64_t now_ms) {
  StreamId id;
  if (wanted.kind == NewStreamId::Kind::Auto) {
    // A clock that stands still or runs backwards must not produce a smaller id. With last_id
    // 1000-4, a now_ms of 1000 or 990 gives 1000-5, and 1001 gives 1001-0. A full sequence moves
    // on to the next millisecond.
    if (now_ms > last_id.ms) {
      id = {now_ms, 0};
    } else if (last_id.seq != kMaxSeq) {
      id = {last_id.ms, last_id.seq + 1};
    } else if (last_id.ms != kMaxSeq) {
      id = {last_id.ms + 1, 0};
    } else {
      return std::unexpected("ERR The stream has exhausted the last possible ID, unable to add more items");
    }
  } else {
    if (wanted.kind == NewStreamId::Kind::AutoSeq) {
      const std::uint64_t ms = wanted.id.ms;
      if (ms == last_id.ms) {
        if (last_id.seq == kMaxSeq) return std::unexpected(kTop);
        id = {ms, last_id.seq + 1};
      } else if (ms < last_id.ms) {
        return std::unexpected(kTop);
      } else {
        id = {ms, 0};
      }
    } else {
      id = wanted.id;
      if (id == StreamId{}) return std::unexpected("ERR The ID specified in XADD must be greater than 0-0");
    }
    const bool above = entries.empty() ? id > max_deleted && id > last_id : id > last_id;
    if (!above) return std::unexpected(kTop);
  }
  entries.emplace(id, StreamEntry{id, std::move(pairs)});
  last_id = id;
  ++added;
  return id;
}

std::uint64_t Stream::trim(std::optional<std::uint64_t> maxlen, std::optional<StreamId> minid, std::uint64_t* freed) {
  std::uint64_t removed = 0;
  auto drop_first = [&] {
    // The id and size are read from the first entry, so both steps must come before the erase.
    raise_max_deleted(entries.begin()->first);
    if (freed) *freed += stream_entry_size(entries.begin()->second);
    entries.erase(entries.begin());
    ++removed;
  };
  // Both limits may be given, and minid then works on what maxlen left. With ids 1-0 to 5-0, a
  // maxlen of 2 drops three entries, and a minid of 5-0 drops one more.
  if (maxlen)
    while (entries.size() > *maxlen) drop_first();
  if (minid)
    while (!entries.empty() && entries.begin()->first < *minid) drop_first();
  return removed;
}

bool Stream::remove(StreamId id, std::uint64_t* freed) {
  auto it = entries.find(id);
  if (it == entries.end()) return false;
  // Added to the caller's total rather than assigned, so one counter can collect over several
  // calls.
  if (freed) *freed += stream_entry_size(it->second);
  entries.erase(it);
  raise_max_deleted(id);
  return true;
}

// The pointers lead into the stream's own entries, so they must not be used after those entries
// are removed.
std::vector<const StreamEntry*> Stream::range(StreamId start, bool start_exclusive, StreamId end,
                                              bool end_exclusive, std::optional<std::uint64_t> count,
                                              bool reverse) const {
  std::vector<const StreamEntry*> out;
  if (count && *count == 0) return out;
  auto keep = [&](const StreamEntry& e) {
    // An excluded end is passed over without counting towards the limit, so a count of 2 still
    // yields two entries if that many remain.
    if (start_exclusive && e.id == start) return true;  // skipped, go on
    if (end_exclusive && e.id == end) return true;
    out.push_back(&e);
    return !count || out.size() < *count;
  };
  auto lo = entries.lower_bound(start);
  auto hi = entries.upper_bound(end);
  if (!reverse) {
    for (auto it = lo; it != hi; ++it)
      if (!keep(it->second)) break;
  } else {
    for (auto it = hi; it != lo;)
      if (!keep((--it)->second)) break;
  }
  return out;
}

// Tells whether a deletion may have left a gap at or after id among the stored entries. With
// entries 2-0 and 4-0 and max_deleted 3-0, it is true for 1-0 and false for 4-0. Deletions wholly
// before the first entry do not matter.
bool Stream::has_tombstone_after(StreamId id) const {
  return !entries.empty() && max_deleted != StreamId{} && entries.begin()->first <= max_deleted &&
         id <= max_deleted;
}

std::optional<std::uint64_t> Stream::entries_read_after(std::optional<std::uint64_t> current,
                                                         StreamId delivered) const {
  // A known count simply goes up by one while no gap can lie ahead; otherwise it is worked out
  // again from the delivered id.
  if (current && !has_tombstone_after(delivered)) return *current + 1;
  if (added == 0) return current;
  return estimate_entries_read(delivered);
}

std::optional<std::uint64_t> Stream::estimate_entries_read(StreamId id) const {
  if (added == 0) return 0;
  if (entries.empty() && id <= last_id) return added;
  if (id == last_id) return added;
  if (id > last_id) return std::nullopt;
  // The entries cannot be empty here: an id up to last_id returned above with added, and a larger
  // one returned nullopt. A deletion at or past the first entry makes counting by position
  // unreliable.
  if (max_deleted != StreamId{} && !(max_deleted < entries.begin()->first)) return std::nullopt;
  const StreamId first = entries.begin()->first;
  const auto length = static_cast<std::uint64_t>(entries.size());
  // With 10 ever added and 4 left, 6 came before the first entry, so an id below it has read 6 and
  // the first entry itself makes 7. Ids in the middle stay unknown.
  if (id < first) return minus_floor(added, length);
  if (id == first) return minus_floor(added, length) + 1;
  return std::nullopt;
}

std::optional<std::uint64_t> Stream::group_lag(const StreamGroup& g) const {
  if (added == 0) return 0;
  // The group's own counter is trusted only when its position is not before the first entry and no
  // gap follows: 10 added and 7 read leave a lag of 3. Otherwise the estimate decides, and nullopt
  // means the lag is unknown.
  if (g.entries_read && !has_tombstone_after(g.last_delivered) &&
      (entries.empty() || !(g.last_delivered < entries.begin()->first)))
    return minus_floor(added, *g.entries_read);
  auto e = estimate_entries_read(g.last_delivered);
  if (!e) return std::nullopt;
  return minus_floor(added, *e);
}

}  // namespace tarvik::cache
