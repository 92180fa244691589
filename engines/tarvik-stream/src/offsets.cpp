// Committed offsets of consumer groups, the names of groups that committed, lag, and the
// delivery-attempt counters of the HTTP consumers.

#include <charconv>

#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

using K = StreamError::Kind;
using vellistor::KeyBound;
using vellistor::ValueRef;

namespace {

std::string_view sv(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Accepts a whole string of decimal digits with at most one sign, and a minus only for signed
// types: "+12" gives 12, while "", "-", "+-5" and "12x" fail. A number too large for T fails as
// well. Callers must look at the result before using out.
template <class T>
bool parse_decimal(std::string_view s, T& out) {
  // from_chars does not accept a leading plus, so it is removed here; a minus is left in place for
  // from_chars to read.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  else if (std::is_signed_v<T> && !s.empty() && s[0] == '-' && s.size() > 1) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  }
  // Catches what is left after the sign handling: an empty string, a second sign, a lone minus, or
  // a minus for an unsigned type.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Collects the matching entries into a vector so that callers can erase them after the scan has
// ended, not while it runs. On an error the vector may hold only part of the entries, so status
// has to be checked first.
std::vector<std::pair<std::string, std::string>> scan_prefix(vellistor::WriteTxn& w, std::string_view tree,
                                                             const std::string& prefix, vellistor::Result<bool>& status) {
  std::vector<std::pair<std::string, std::string>> out;
  vellistor::ScanOptions opts;
  opts.prefix = prefix;
  status = w.scan(tree, KeyBound::included(prefix), KeyBound::unbounded(),
                  [&](std::string_view key, const ValueRef& value) -> vellistor::Result<bool> {
                    out.emplace_back(std::string(key), TARVIK_TRY(w.read_value(value)));
                    return false;
                  },
                  opts);
  return out;
}

}  // namespace

StreamResult<void> StreamLog::commit_offsets(const std::string& group, const std::vector<OffsetCommit>& entries) {
  TARVIK_TRY(check_group_id(group));
  auto w = TARVIK_TRY(begin_write());
  // One timestamp is taken for the whole call, so all offsets committed together carry the same
  // committed_at.
  std::int64_t now = now_ms();
  for (const auto& e : entries) {
    CommittedOffset c{e.offset, e.metadata, now, -1};
    if (auto r = w.insert("offsets", offsets_key(group, e.topic, e.partition), encode_committed_offset(c)); !r)
      return std::unexpected(storage_error(r.error()));
  }
  // Records the group name in the same write as its offsets. This happens even when entries is
  // empty, so such a call still makes the group known to group_names.
  if (auto r = w.insert("groups", group, "{}"); !r) return std::unexpected(storage_error(r.error()));
  if (auto c = w.commit(); !c) return std::unexpected(storage_error(c.error()));
  return {};
}

StreamResult<std::vector<StreamLog::OffsetEntry>> StreamLog::committed_offsets(
    const std::string& group, const std::optional<std::vector<TopicPartition>>& filter) {
  auto rd = store_.begin_read();
  std::vector<OffsetEntry> out;
  // Stands in for a requested partition without a readable commit. With a filter the result has
  // one entry per requested pair, in the order asked, and offset -1 marks the ones with nothing
  // committed.
  const CommittedOffset absent{-1, "", 0, 0};
  if (filter) {
    for (const auto& [topic, p] : *filter) {
      auto v = rd.get("offsets", offsets_key(group, topic, p));
      if (!v) return std::unexpected(storage_error(v.error()));
      std::optional<CommittedOffset> c = *v ? decode_committed_offset(**v) : std::nullopt;
      out.push_back({topic, p, c.value_or(absent)});
    }
    return out;
  }
  // The zero byte ends the group id, so a scan for group "a" does not also pick up the keys of
  // group "ab".
  std::string prefix = group + std::string(1, '\0');
  vellistor::ScanOptions opts;
  opts.prefix = prefix;
  auto scanned = rd.scan("offsets", KeyBound::included(prefix), KeyBound::unbounded(),
                         [&](std::string_view key, const ValueRef& value) -> vellistor::Result<bool> {
                           std::string_view rest = key.substr(prefix.size());
                           // What follows the group is topic, zero byte, partition in decimal. For
                           // "orders\0" followed by "3" this gives topic orders and partition 3.
                           // Keys of another shape and values that do not decode are skipped
                           // without failing the listing.
                           auto z = rest.find('\0');
                           if (z == std::string_view::npos) return false;
                           std::string_view topic = rest.substr(0, z), part = rest.substr(z + 1);
                           std::uint32_t p = 0;
                           if (part.find('\0') != std::string_view::npos || !parse_decimal(part, p)) return false;
                           auto c = decode_committed_offset(TARVIK_TRY(rd.read_value(value)));
                           if (!c) return false;
                           out.push_back({utf8_lossy(ByteView(reinterpret_cast<const std::uint8_t*>(topic.data()),
                                                              topic.size())),
                                          p, std::move(*c)});
                           return false;
                         },
                         opts);
  if (!scanned) return std::unexpected(storage_error(scanned.error()));
  return out;
}

// Removes just the named offsets. The group keeps its row in "groups" and its attempt counters,
// which delete_group is there to remove.
StreamResult<void> StreamLog::delete_offsets(const std::string& group, const std::vector<TopicPartition>& pairs) {
  auto w = TARVIK_TRY(begin_write());
  for (const auto& [topic, p] : pairs)
    if (auto r = w.erase("offsets", offsets_key(group, topic, p)); !r) return std::unexpected(storage_error(r.error()));
  if (auto c = w.commit(); !c) return std::unexpected(storage_error(c.error()));
  return {};
}

StreamResult<void> StreamLog::register_group(const std::string& group) {
  auto w = TARVIK_TRY(begin_write());
  // The key carries all the information and the value is a constant, so registering a known group
  // again just rewrites the same row.
  if (auto r = w.insert("groups", group, "{}"); !r) return std::unexpected(storage_error(r.error()));
  if (auto c = w.commit(); !c) return std::unexpected(storage_error(c.error()));
  return {};
}

StreamResult<std::vector<std::string>> StreamLog::group_names() {
  auto rd = store_.begin_read();
  std::vector<std::string> out;
  auto scanned = rd.scan("groups", KeyBound::unbounded(), KeyBound::unbounded(),
                         [&](std::string_view key, const ValueRef&) -> vellistor::Result<bool> {
                           out.push_back(utf8_lossy(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())));
                           return false;
                         });
  if (!scanned) return std::unexpected(storage_error(scanned.error()));
  return out;
}

StreamResult<void> StreamLog::delete_group(const std::string& group) {
  auto w = TARVIK_TRY(begin_write());
  if (auto r = w.erase("groups", group); !r) return std::unexpected(storage_error(r.error()));
  std::string prefix = group + std::string(1, '\0');
  // Keys in both trees begin with the group id and a zero byte, so one prefix serves for both. The
  // name, the offsets and the counters go in a single commit.
  for (const char* tree : {"offsets", "attempts"}) {
    vellistor::Result<bool> status = true;
    auto keys = scan_prefix(w, tree, prefix, status);
    if (!status) return std::unexpected(storage_error(status.error()));
    for (const auto& [k, v] : keys)
      if (auto r = w.erase(tree, k); !r) return std::unexpected(storage_error(r.error()));
  }
  if (auto c = w.commit(); !c) return std::unexpected(storage_error(c.error()));
  return {};
}

StreamResult<std::vector<StreamLog::LagEntry>> StreamLog::group_lag(const std::string& group,
                                                                    const std::string& topic_name) {
  Topic t = TARVIK_TRY(topic(topic_name));
  auto rd = store_.begin_read();
  std::vector<LagEntry> out;
  for (std::uint32_t p = 0; p < t.partitions; ++p) {
    PartitionState st = TARVIK_TRY(read_partition_state(rd, topic_name, p));
    auto v = rd.get("offsets", offsets_key(group, topic_name, p));
    if (!v) return std::unexpected(storage_error(v.error()));
    std::int64_t committed = -1;
    if (*v)
      if (auto c = decode_committed_offset(**v)) committed = c->offset;
    // Without a commit the lag counts from the first offset still held. With start 10 and next 25,
    // no commit gives 15 and a commit at 20 gives 5; a commit at 30 gives -5, which is reported as
    // 0. The entry still shows committed as -1 when there was none.
    std::int64_t base = committed >= 0 ? committed : st.start;
    std::int64_t lag = st.next - base;
    out.push_back({committed, p, lag < 1 ? 0 : lag});
  }
  return out;
}

// Counts a delivery attempt for one offset and returns the new total, starting at 1. The read and
// the write share one write transaction.
StreamResult<std::uint32_t> StreamLog::bump_attempts(const std::string& group, const std::string& topic,
                                                     std::uint32_t partition, std::int64_t offset) {
  std::string key = offsets_key(group, topic, partition) + std::string(1, '\0') + std::to_string(offset);
  auto w = TARVIK_TRY(begin_write());
  auto v = w.get("attempts", key);
  if (!v) return std::unexpected(storage_error(v.error()));
  std::uint32_t count = 1;
  if (*v && (*v)->size() == 4) {
    const auto* b = reinterpret_cast<const unsigned char*>((*v)->data());
    std::uint32_t old = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    count = old == UINT32_MAX ? old : old + 1;  // saturates
  }
  std::string val(4, '\0');
  // Stores the count as four bytes, highest first, the order in which it is read back above: 258
  // becomes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) val[i] = static_cast<char>(count >> (24 - 8 * i));
  if (auto r = w.insert("attempts", key, val); !r) return std::unexpected(storage_error(r.error()));
  if (auto c = w.commit(); !c) return std::unexpected(storage_error(c.error()));
  return count;
}

namespace {

// Removes the attempt counters of (group, topic, partition) below `limit` inside `w`.
StreamResult<void> erase_attempts_below(vellistor::WriteTxn& w, const std::string& group, const std::string& topic,
                                        std::uint32_t partition, std::int64_t limit) {
  // The zero byte after the partition keeps partition 1 from matching the keys of partition 12;
  // what follows it is the offset in decimal.
  std::string prefix = offsets_key(group, topic, partition) + std::string(1, '\0');
  vellistor::Result<bool> status = true;
  auto keys = scan_prefix(w, "attempts", prefix, status);
  if (!status) return std::unexpected(storage_error(status.error()));
  for (const auto& [k, v] : keys) {
    std::int64_t off = 0;
    // Offsets are compared as numbers, since as text "9" sorts after "10". The limit itself is
    // kept: with limit 10 the counter of 9 goes and that of 10 stays. Keys whose tail is not a
    // number are left alone.
    if (parse_decimal(std::string_view(k).substr(prefix.size()), off) && off < limit)
      if (auto r = w.erase("attempts", k); !r) return std::unexpected(storage_error(r.error()));
  }
  return {};
}

}  // namespace

StreamResult<void> StreamLog::clear_attempts(const std::string& group, const std::string& topic,
                                             std::uint32_t partition, std::int64_t limit) {
  auto w = TARVIK_TRY(begin_write());
  // The helper only erases within w; nothing is kept until the commit below.
  TARVIK_TRY(erase_attempts_below(w, group, topic, partition, limit));
  if (auto c = w.commit(); !c) return std::unexpected(storage_error(c.error()));
  return {};
}

// Moves a group's offset forward but not back, and returns the offset that now holds. With 40
// stored, a call with 35 writes and returns 40; a call with 50 writes and returns 50.
StreamResult<std::int64_t> StreamLog::advance_offset(const std::string& group, const std::string& topic,
                                                     std::uint32_t partition, std::int64_t position) {
  TARVIK_TRY(check_group_id(group));
  auto w = TARVIK_TRY(begin_write());
  const std::string key = offsets_key(group, topic, partition);
  auto stored = w.get("offsets", key);
  if (!stored) return std::unexpected(storage_error(stored.error()));
  // A stored offset counts only if it decodes and has a committed_at of at least 1; otherwise the
  // caller's position is taken as it is.
  if (*stored)
    if (auto c = decode_committed_offset(**stored); c && c->committed_at >= 1) position = std::max(position, c->offset);
  CommittedOffset c{position, "", now_ms(), -1};
  if (auto r = w.insert("offsets", key, encode_committed_offset(c)); !r) return std::unexpected(storage_error(r.error()));
  if (auto r = w.insert("groups", group, "{}"); !r) return std::unexpected(storage_error(r.error()));
  // Uses the position after the max above, so counters below the offset really stored are dropped,
  // in the same commit that stores it.
  TARVIK_TRY(erase_attempts_below(w, group, topic, partition, position));
  if (auto r = w.commit(); !r) return std::unexpected(storage_error(r.error()));
  return position;
}

}  // namespace tarvik::stream
