#include "tarvik-storage/changes.hpp"
#include "tarvik-storage/log_tails.hpp"

#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

// The highest sequence ever handed out; it outlives the records a trim removes.
const std::string kChangeSeqKey = "change_seq";
const std::string kChangeCommitKey = "change_commit";
// The trees every committing transaction writes, made once rather than for each put.
const std::string kChangesTree = "changes";
const std::string kMetaTree = "meta";

std::uint64_t be_or_zero(const std::optional<std::string>& v) {
  return v && v->size() == 8 ? read_be64(*v) : 0;
}

// A record's head is its first three fields, seq, commit and at; how a record with sequence 0,
// commit 0 and no time begins: what follows is its tail.
constexpr std::string_view kHeadOfZero = "{\"seq\":0,\"commit\":0,\"at\":\"\",";

// The members are written here as Change's field table writes them, in its order and under
// its names, each name as its fixed key text: the log writes one record for every row a
// statement changes, and the table's general walk, a call through a function object for every
// member and another for every emptiness test, costs more than the record's own bytes.
// A test holds the two to the same bytes.
void write_head_fields(JsonWriter& w, std::uint64_t seq, std::uint64_t commit, std::string_view at) {
  w.raw_open("\"seq\":");
  w.u64(seq);
  w.raw_open("\"commit\":");
  w.u64(commit);
  w.raw_open("\"at\":");
  w.string(at);
}

// A row member, left out when the item has no such row.
void write_row(JsonWriter& w, std::string_view key, const std::optional<JsonValue>& value, std::string_view text) {
  if (!text.empty()) {
    w.raw_open(key);
    w.raw(text);
  } else if (value) {
    w.raw_open(key);
    w.value(*value);
  }
}

// One record as Change::to_json writes it, straight from the captured item: its rows are
// written where they are instead of being copied into a Change first.
void write_change(JsonWriter& w, std::uint64_t seq, std::uint64_t commit, std::string_view at,
                  const ChangeItem& item) {
  w.begin_object();
  write_head_fields(w, seq, commit, at);
  w.raw_open("\"table\":");
  w.string(item.table);
  w.raw_open("\"op\":");
  w.string(item.op);
  write_row(w, "\"old\":", item.old_row, item.old_row_json);
  write_row(w, "\"new\":", item.new_row, item.new_row_json);
  if (item.sql) {
    w.raw_open("\"sql\":");
    w.string(*item.sql);
  }
  w.end_object();
}

// The calling thread's buffers for the records it writes, reused from record to record.
struct RecordBuffers {
  JsonWriter writer{512};
  std::string text;
  std::string at;  // the records' time, kept at its capacity
  std::string run;  // a run of records put together, keys and texts
};

RecordBuffers& record_buffers() {
  thread_local RecordBuffers buffers;
  return buffers;
}

// The stored bytes of the record in the writer: the writer's own text when the database is
// not encrypted, so that the record is not copied once more on its way to the store. Valid
// until the thread writes its next record.
std::string_view stored_text(StorageTx& tx, RecordBuffers& b, const std::string& label) {
  if (!tx.cipher()) return b.writer.view();
  b.text = tx.cipher()->seal(b.writer.view(), label);
  return b.text;
}

std::string_view change_text(StorageTx& tx, std::uint64_t seq, std::uint64_t commit, std::string_view at,
                             const ChangeItem& item, const std::string& label) {
  RecordBuffers& b = record_buffers();
  b.writer.clear();
  write_change(b.writer, seq, commit, at, item);
  return stored_text(tx, b, label);
}

// The same from the record's tail: its first fields, then the tail after their comma (the
// tail closes the object).
std::string_view change_text_from_tail(StorageTx& tx, std::uint64_t seq, std::uint64_t commit,
                                       std::string_view at, std::string_view tail, const std::string& label) {
  RecordBuffers& b = record_buffers();
  b.writer.clear();
  b.writer.begin_object();
  write_head_fields(b.writer, seq, commit, at);
  b.writer.raw_open(tail);
  return stored_text(tx, b, label);
}

}  // namespace

std::string change_record_text(std::uint64_t seq, std::uint64_t commit, std::string_view at, const ChangeItem& item) {
  JsonWriter w;
  write_change(w, seq, commit, at, item);
  return std::move(w).take();
}

std::expected<std::uint64_t, SqlError> latest_change_seq_in(StorageTx& tx) {
  // Every append moves the mark with the log, so a mark is never behind it and the walk to
  // the log's last key is needed only where no mark was written yet.
  auto mark = TARVIK_TRY(tx.get_meta(kChangeSeqKey));
  if (mark && mark->size() == 8) return read_be64(*mark);
  auto last = TARVIK_TRY(tx.last_entry("changes"));
  return last && last->first.size() == 8 ? read_be64(last->first) : 0;
}

std::expected<std::optional<std::uint64_t>, SqlError> append_changes(
    StorageTx& tx, const std::vector<ChangeItem>& items) {
  LogEnds ends;
  auto last = TARVIK_TRY(append_changes(tx, items, ends));
  TARVIK_TRY(write_change_marks(tx, ends));
  return last;
}

std::expected<void, SqlError> write_change_marks(StorageTx& tx, LogEnds& ends) {
  if (!ends.marks_pending) return {};
  // The two marks lie side by side in "meta" and are put in one descent.
  const std::string commit = be64(*ends.change_commit), seq = be64(*ends.change_seq);
  const std::pair<std::string_view, std::string_view> marks[] = {{kChangeCommitKey, commit}, {kChangeSeqKey, seq}};
  TARVIK_TRY(tx.put_sorted(kMetaTree, marks));
  ends.marks_pending = false;
  return {};
}

std::vector<std::string> change_record_tails(const std::vector<ChangeItem>& items) {
  std::vector<std::string> tails;
  tails.reserve(items.size());
  JsonWriter w;
  for (const auto& item : items) {
    w.clear();
    write_change(w, 0, 0, "", item);
    const std::string_view text = w.view();
    if (!text.starts_with(kHeadOfZero)) return {};
    tails.emplace_back(text.substr(kHeadOfZero.size()));
  }
  return tails;
}

std::expected<std::optional<std::uint64_t>, SqlError> append_changes(
    StorageTx& tx, const std::vector<ChangeItem>& items, LogEnds& ends) {
  return append_changes(tx, items, ends, {});
}

std::expected<std::optional<std::uint64_t>, SqlError> append_changes(
    StorageTx& tx, const std::vector<ChangeItem>& items, LogEnds& ends, std::span<const std::string> tails) {
  if (items.empty()) return std::optional<std::uint64_t>();
  if (tx.is_spread()) {
    // No member-wide counter can be read without a round trip; a random commit number below
    // 2^53 keeps the records of one transaction together and survives JSON readers.
    std::uint64_t r = 0;
    random_bytes(&r, sizeof r);
    const std::uint64_t commit = r >> 11;
    const std::string at = format_timestamp(now_micros());
    const std::string label(spread_record_label);
    for (const auto& item : items)
      TARVIK_TRY(tx.append("changes", std::string(change_text(tx, 0, commit, at, item, label))));
    return std::optional<std::uint64_t>();
  }
  if (!ends.change_seq) ends.change_seq = TARVIK_TRY(latest_change_seq_in(tx));
  if (!ends.change_commit) ends.change_commit = be_or_zero(TARVIK_TRY(tx.get_meta(kChangeCommitKey)));
  // The ends move only once every record is in: a failed put leaves them where they were.
  std::uint64_t last = *ends.change_seq;
  const std::uint64_t commit = *ends.change_commit + 1;
  std::string& at = record_buffers().at;
  format_timestamp_into(at, now_micros());
  const bool have_tails = tails.size() == items.size();
  auto text_of = [&](std::size_t i, const std::string& key) {
    return have_tails ? change_text_from_tail(tx, last, commit, at, tails[i], key)
                      : change_text(tx, last, commit, at, items[i], key);
  };
  if (items.size() == 1) {
    const std::string key = be64(++last);
    TARVIK_TRY(tx.put(kChangesTree, key, text_of(0, key)));
  } else {
    // The records of a transaction follow one another at the log's end: they go in by runs,
    // each in one descent, from one buffer that holds their keys and texts side by side.
    constexpr std::size_t kRun = 512;
    std::string& run = record_buffers().run;
    std::vector<std::pair<std::size_t, std::size_t>> ends_in_run;
    std::vector<std::pair<std::string_view, std::string_view>> puts;
    ends_in_run.reserve(std::min(kRun, items.size()));
    puts.reserve(std::min(kRun, items.size()));
    for (std::size_t from = 0; from < items.size(); from += kRun) {
      run.clear();
      ends_in_run.clear();
      const std::size_t to = std::min(items.size(), from + kRun);
      for (std::size_t i = from; i < to; ++i) {
        const std::string key = be64(++last);
        run += key;
        run += text_of(i, key);
        ends_in_run.emplace_back(key.size(), run.size());
      }
      puts.clear();
      std::size_t at_byte = 0;
      for (const auto& [key_size, end] : ends_in_run) {
        const std::string_view record(run.data() + at_byte, end - at_byte);
        puts.emplace_back(record.substr(0, key_size), record.substr(key_size));
        at_byte = end;
      }
      TARVIK_TRY(tx.put_sorted(kChangesTree, puts));
    }
    // Kept for the next transaction, unless large rows made it large.
    if (run.capacity() > (std::size_t{1} << 20)) std::string().swap(run);
  }
  ends.change_seq = last;
  ends.change_commit = commit;
  ends.marks_pending = true;
  return std::optional<std::uint64_t>(last);
}

}  // namespace tarvik::storage
