#include "tarvik-core/storage/changes.hpp"
#include "tarvik-core/storage/log_tails.hpp"

#include "tarvik-core/crypto/value_cipher.hpp"
#include "tarvik-core/datetime.hpp"
#include "tarvik-core/json/record.hpp"
#include "tarvik-core/storage/storage_tx.hpp"
#include "tarvik-core/storage/text_util.hpp"

namespace tarvik::core {

namespace {

// The highest sequence ever handed out; it outlives the records a trim removes.
const std::string kChangeSeqKey = "change_seq";
const std::string kChangeCommitKey = "change_commit";

SqlError corrupt(const JsonError& e) { return SqlError{"XX000", "corrupt record: " + e.to_string()}; }

std::uint64_t be_or_zero(const std::optional<std::string>& v) {
  return v && v->size() == 8 ? read_be64(*v) : 0;
}

// How a record with sequence 0, commit 0 and no time begins: what follows is its tail.
constexpr std::string_view kHeadOfZero = "{\"seq\":0,\"commit\":0,\"at\":\"\",";

// The record's first fields, and the comma before its tail.
std::string record_head(std::uint64_t seq, std::uint64_t commit, const std::string& at) {
  JsonWriter w;
  w.begin_object();
  w.key("seq");
  w.u64(seq);
  w.key("commit");
  w.u64(commit);
  w.key("at");
  w.string(at);
  w.end_object();
  std::string head = std::move(w).take();
  head.back() = ',';
  return head;
}

}  // namespace

std::string Change::to_json() const {
  JsonWriter w;
  Change::json_record().write(w, *this);
  return std::move(w).take();
}

std::expected<Change, SqlError> Change::from_json(std::string_view text) {
  JsonReader r(text);
  Change c;
  if (auto ok = Change::json_record().read(r, c); !ok) return std::unexpected(corrupt(ok.error()));
  if (auto ok = r.finish(); !ok) return std::unexpected(corrupt(ok.error()));
  return c;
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
  TARVIK_TRY(tx.put_meta(kChangeCommitKey, be64(*ends.change_commit)));
  TARVIK_TRY(tx.put_meta(kChangeSeqKey, be64(*ends.change_seq)));
  ends.marks_pending = false;
  return {};
}

std::vector<std::string> change_record_tails(const std::vector<ChangeItem>& items) {
  std::vector<std::string> tails;
  tails.reserve(items.size());
  for (const auto& item : items) {
    Change c{0, 0, "", item.table, item.op, item.old_row, item.new_row, item.sql};
    std::string text = c.to_json();
    if (!text.starts_with(kHeadOfZero)) return {};
    tails.push_back(text.substr(kHeadOfZero.size()));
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
    for (const auto& item : items) {
      Change c{0, commit, at, item.table, item.op, item.old_row, item.new_row, item.sql};
      std::string text = c.to_json();
      if (tx.cipher()) text = tx.cipher()->seal(text, std::string(spread_record_label));
      TARVIK_TRY(tx.append("changes", text));
    }
    return std::optional<std::uint64_t>();
  }
  if (!ends.change_seq) ends.change_seq = TARVIK_TRY(latest_change_seq_in(tx));
  if (!ends.change_commit) ends.change_commit = be_or_zero(TARVIK_TRY(tx.get_meta(kChangeCommitKey)));
  // The ends move only once every record is in: a failed put leaves them where they were.
  std::uint64_t last = *ends.change_seq;
  const std::uint64_t commit = *ends.change_commit + 1;
  const std::string at = format_timestamp(now_micros());
  const bool have_tails = tails.size() == items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ChangeItem& item = items[i];
    const std::string key = be64(++last);
    std::string text;
    if (have_tails) {
      text = record_head(last, commit, at);
      text += tails[i];
    } else {
      text = Change{last, commit, at, item.table, item.op, item.old_row, item.new_row, item.sql}.to_json();
    }
    if (tx.cipher()) text = tx.cipher()->seal(text, key);
    TARVIK_TRY(tx.put("changes", key, text));
  }
  ends.change_seq = last;
  ends.change_commit = commit;
  ends.marks_pending = true;
  return std::optional<std::uint64_t>(last);
}

}  // namespace tarvik::core
