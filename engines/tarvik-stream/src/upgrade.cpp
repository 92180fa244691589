// Upgrading a stream file of the older layout (named streams with numbered records and group
// cursors) into topics of one partition and committed offsets. One write transaction per old
// stream; an interrupted upgrade resumes at the next open.

#include <fmt/format.h>

#include "tarvik-json/reader.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

using vellistor::KeyBound;
using vellistor::ValueRef;

namespace {

// Reads a big-endian number, so 00 00 00 00 00 00 01 02 gives 258. Input of any other length than
// eight bytes gives 0.
std::uint64_t be64(std::string_view s) {
  if (s.size() != 8) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : s) v = v << 8 | c;
  return v;
}

// Writes `out` only on success. The digits are gathered as a positive number and negated last, so
// INT64_MIN is refused as overflow and the negation itself cannot overflow.
bool parse_signed(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return false;
  }
  out = neg ? -v : v;
  return true;
}

// Empty pieces are kept, so "a--b" gives "a", "" and "b", and there is at least one piece. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Rounds down where C++ division rounds towards zero: -1 over 400 gives -1, not 0. January and
// February of year 0 need this, as they are counted to year -1 below.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Milliseconds since 1970 of a time such as "1970-01-02T00:00:01.5Z", which gives 86401500, or
// nothing when a part is absent or not a number.
std::optional<std::int64_t> old_time_ms(std::string_view at) {
  while (!at.empty() && at.back() == 'Z') at.remove_suffix(1);
  auto t = at.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = split(at.substr(0, t), '-');
  std::string_view time = at.substr(t + 1);
  if (date.size() < 3) return std::nullopt;
  std::int64_t y, m, d, hh, mm, ss, us;
  if (!parse_signed(date[0], y) || !parse_signed(date[1], m) || !parse_signed(date[2], d)) return std::nullopt;
  auto dot = time.find('.');
  std::string fraction = dot == std::string_view::npos ? "0" : std::string(time.substr(dot + 1));
  auto clock = split(time.substr(0, dot), ':');
  if (clock.size() < 3) return std::nullopt;
  if (!parse_signed(clock[0], hh) || !parse_signed(clock[1], mm) || !parse_signed(clock[2], ss)) return std::nullopt;
  while (fraction.size() < 6) fraction.push_back('0');
  // The fraction is brought to six digits, that is microseconds: "5" was padded to 500000, and
  // "123456789" is cut to 123456.
  if (!parse_signed(std::string_view(fraction).substr(0, 6), us)) return std::nullopt;
  // Years are counted from March, which puts the leap day at the very end. January and February
  // therefore belong to the year before, as months 10 and 11.
  if (m <= 2) --y;
  std::int64_t mp = m <= 2 ? m + 9 : m - 3;
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  // Days since 1 March; the five months from March on hold 153 days. For 2 January mp is 10, so
  // 1532 / 5 + 2 - 1 = 307.
  std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 1 March of year 0 and 1 January
  // 1970. For 2 January 1970 the era is 4 and doe is 135081, which gives day 1.
  std::int64_t days = era * 146097 + doe - 719468;
  std::int64_t secs, ms;
  if (__builtin_mul_overflow(days, 86400, &secs) || __builtin_add_overflow(secs, hh * 3600 + mm * 60 + ss, &secs) ||
      __builtin_mul_overflow(secs, 1000, &ms) || __builtin_add_overflow(ms, us / 1000, &ms))
    return std::nullopt;
  return ms;
}

// The compact JSON text of `data` and the time of `at`, or nothing when the value is no `Old`.
std::optional<std::pair<std::string, std::optional<std::int64_t>>> read_old(std::string_view text) {
  json::JsonReader r(text);
  std::optional<std::string> at, data;
  auto parsed = [&]() -> json::JsonResult<void> {
    TARVIK_TRY(r.begin_object());
    for (bool first = true;; first = false) {
      auto key = TARVIK_TRY(r.next_key(first));
      if (!key) break;
      if (*key == "at") {
        // A repeated field makes the whole value unreadable as an old record, while unknown fields
        // are skipped.
        if (at) return std::unexpected(r.error("duplicate field `at`"));
        at = TARVIK_TRY(r.read_string());
      } else if (*key == "data") {
        if (data) return std::unexpected(r.error("duplicate field `data`"));
        auto v = TARVIK_TRY(r.read_value());
        json::JsonWriter w;
        w.value(v);
        data = std::move(w).take();
      } else {
        TARVIK_TRY(r.skip_value());
      }
    }
    return r.finish();
  }();
  if (!parsed || !at || !data) return std::nullopt;
  // A time that cannot be read does not refuse the record; the caller then uses the current time.
  return std::pair{std::move(*data), old_time_ms(*at)};
}

}  // namespace

// Moves each old stream into partition 0 of a topic of the same name. Records, partition state,
// topic, cursors and the removal of the old name share one commit, so a failure leaves the streams
// committed earlier upgraded and the current one still listed.
StreamResult<void> StreamLog::upgrade_older_layout() {
  auto fail = [](const vellistor::StoreError& e) { return std::unexpected(storage_error(e)); };
  std::vector<std::string> streams;
  {
    auto rd = store_.begin_read();
    auto s = rd.scan("streams", KeyBound::unbounded(), KeyBound::unbounded(),
                     [&](std::string_view key, const ValueRef&) -> vellistor::Result<bool> {
                       streams.push_back(utf8_lossy(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())));
                       return false;
                     });
    if (!s) return fail(s.error());
  }
  for (const auto& name : streams) {
    std::string old_tree = fmt::format("s:{}", name);
    std::vector<std::pair<std::string, std::string>> entries;
    {
      // All entries of the stream are copied into memory before the write transaction begins, so
      // the tree is not being scanned while its entries are erased.
      auto rd = store_.begin_read();
      auto s = rd.scan(old_tree, KeyBound::unbounded(), KeyBound::unbounded(),
                       [&](std::string_view key, const ValueRef& value) -> vellistor::Result<bool> {
                         entries.emplace_back(std::string(key), TARVIK_TRY(rd.read_value(value)));
                         return false;
                       });
      if (!s) return fail(s.error());
    }
    auto w = TARVIK_TRY(begin_write());
    PartitionState st;
    std::string tree = record_tree(name, 0);
    for (const auto& [key, stored] : entries) {
      std::string old_key = offset_key(static_cast<std::int64_t>(be64(key)));
      std::string plain = stored;
      if (cipher_) {
        // The old value is opened under its old key, and the record is sealed anew when it is
        // stored in the new tree.
        auto opened = cipher_->open(ByteView(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()),
                                    ByteView(reinterpret_cast<const std::uint8_t*>(old_key.data()), old_key.size()));
        if (!opened) return std::unexpected(StreamError::storage(opened.error()));
        plain.assign(opened->begin(), opened->end());
      }
      auto old = read_old(plain);
      // An entry that cannot be read as an old record stays in the old tree and takes no offset.
      if (!old) continue;
      StreamRecord r;
      // Offsets come from st.next, which advances only for moved records, so the new partition has
      // no gaps.
      r.offset = st.next;
      r.value = Bytes(old->first.begin(), old->first.end());
      r.timestamp = old->second.value_or(now_ms());
      r.producer_id = -1;
      r.producer_epoch = 0;
      r.sequence = 0;
      // The size must be counted with accounted_size, since retention and compaction subtract that
      // same measure.
      st.size += accounted_size(r);
      if (auto i = w.insert(tree, offset_key(r.offset), seal_record(r)); !i) return fail(i.error());
      st.next += 1;
      if (auto e = w.erase(old_tree, old_key); !e) return fail(e.error());
    }
    if (auto i = w.insert("state", state_key(name, 0), encode_partition_state(st)); !i) return fail(i.error());
    Topic t{name, 1, TopicConfig{}, now_ms(), new_topic_id()};
    if (auto i = w.insert("topics", name, encode_topic(t)); !i) return fail(i.error());
    // The next run finds its work by the names in this tree, so the name must go in the same
    // commit as the move.
    if (auto e = w.erase("streams", name); !e) return fail(e.error());
    std::vector<std::pair<std::string, std::string>> cursors;
    // The slash keeps stream "orders" from taking the cursors of "orders2". What follows it is the
    // group: "orders/billing" gives "billing".
    std::string prefix = name + "/";
    auto s = w.scan("cursors", KeyBound::unbounded(), KeyBound::unbounded(),
                    [&](std::string_view key, const ValueRef& value) -> vellistor::Result<bool> {
                      std::string text = utf8_lossy(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
                      if (text.starts_with(prefix)) cursors.emplace_back(std::string(key), TARVIK_TRY(w.read_value(value)));
                      return false;
                    });
    if (!s) return fail(s.error());
    // Cursors are erased only after their scan has ended, and by their raw key, as the lossy text
    // may differ from it.
    for (const auto& [key, value] : cursors) {
      std::string group = utf8_lossy(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()))
                              .substr(prefix.size());
      CommittedOffset c{static_cast<std::int64_t>(be64(value)), "", now_ms(), -1};
      if (auto i = w.insert("offsets", offsets_key(group, name, 0), encode_committed_offset(c)); !i) return fail(i.error());
      // A group with cursors in several streams gets here once for each, with the same row.
      if (auto i = w.insert("groups", group, "{}"); !i) return fail(i.error());
      if (auto e = w.erase("cursors", key); !e) return fail(e.error());
    }
    if (auto c = w.commit(); !c) return fail(c.error());
  }
  // The topic rows were written straight to the store, so what the log remembers of its topics has
  // to be dropped.
  invalidate_topics();
  return {};
}

}  // namespace tarvik::stream
