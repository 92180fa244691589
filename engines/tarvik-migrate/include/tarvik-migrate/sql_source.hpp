#pragma once

// A SQL database the migration reads from: its schema, its rows page by page in key order,
// its later changes where it can follow them, and on rollback the local changes written back.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-migrate/source_model.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::inline migrate {

// One change of a source table, read from it or written back to it.
//
// A table without a primary key is matched by its whole row: its delete carries the row, and
// exactly one row equal to it goes (the table may hold several). A change the source made but
// cannot describe by rows (an update or delete whose old row it does not log) is `Unfollowed`:
// its one value is the text that says why, and the table no longer mirrors the source. A
// change of the table's columns (one added, dropped or retyped), or a table the job did not
// inspect, is `SchemaChanged`, its one value the text that names the change: the job stops
// following that table.
struct SourceChange {
  enum class Kind : std::uint8_t { Upsert, Delete, Truncate, Unfollowed, SchemaChanged };
  SourceChange() = default;
  SourceChange(Kind k, std::string t, std::vector<Value> v = {}, std::vector<bool> keep = {})
      : kind(k), table(std::move(t)), values(std::move(v)), kept(std::move(keep)) {}
  Kind kind = Kind::Upsert;
  std::string table;          // the source table's name
  std::vector<Value> values;  // upsert: the whole row in column order; delete: the key in key order
  // Upsert written back, by column: true where a row the source already holds keeps its own
  // value (Tarvik holds only a stand-in for it, which the change left as it was). Empty: none.
  std::vector<bool> kept;
};

// A batch of changes and the position after them.
struct ChangeBatch {
  std::vector<SourceChange> changes;
  std::string next;
};

template <class T>
using SourceResult = std::expected<T, std::string>;

// Where the sequence behind a serial, identity or auto-increment column stands at the source:
// the last value it gave out (one before its first value when it has given none).
struct SequenceValue {
  std::string table;  // the source table's name
  std::string column;
  std::int64_t last = 0;
};

class SqlSource {
 public:
  virtual ~SqlSource() = default;

  virtual SourceResult<SourceSchema> read_schema() = 0;
  // The page of rows after `last_key` (none: from the first), in primary-key order when the
  // table has one, else by `copied` rows already taken.
  virtual SourceResult<std::vector<std::vector<Value>>> read_rows(const SourceTable& table,
                                                                  const std::optional<std::vector<Value>>& last_key,
                                                                  std::uint64_t copied, std::size_t page) = 0;
  virtual SourceResult<std::uint64_t> count_rows(const std::string& table) = 0;
  // Starts following changes; gives the position to read from.
  virtual SourceResult<std::string> start_capture() = 0;
  virtual SourceResult<ChangeBatch> read_changes(const std::vector<SourceTable>& tables,
                                                 const std::string& position) = 0;
  // Tells the source that changes up to `position` are applied and may be released.
  virtual void acknowledge(const std::string& position) { (void)position; }
  // A job resumed with a position takes up the capture it started before, so that release
  // gives that back too.
  virtual void resume_capture(const std::string& position) { (void)position; }
  // Gives back what capture holds at the source (a slot, a connection).
  virtual void release() {}
  // After release: what is still held at the source because it could not be given back, with
  // the statement that gives it back there; none when nothing is left.
  virtual std::optional<std::string> left_at_source() const { return std::nullopt; }
  // Whether the last failure was the loss of the source (a restart, a broken connection, no
  // answer, its capture busy elsewhere), which a later call may get past.
  virtual bool lost_source() const { return false; }
  // true stops the source's writes (the fence); false lets them again. Gives the fence's text.
  virtual SourceResult<std::string> set_read_only(bool read_only) = 0;
  // Whether read_changes has met a change committed after the fence was set: a session at the
  // source could still write (one that lifted the fence for itself), so the fence proves
  // nothing. A source whose fence no ordinary session can lift gives false.
  virtual bool written_after_fence() const { return false; }
  virtual SourceResult<std::uint64_t> write_back(const std::vector<SourceTable>& tables,
                                                 const std::vector<SourceChange>& changes) = 0;
  // The rows of the given keys (in primary-key order) as the source holds them now, in any
  // order, without the keys it does not hold; none when this source cannot look rows up so.
  virtual SourceResult<std::optional<std::vector<std::vector<Value>>>> read_keys(
      const SourceTable& table, const std::vector<std::vector<Value>>& keys) {
    (void)table;
    (void)keys;
    return std::optional<std::vector<std::vector<Value>>>{};
  }
  // The sequences behind the serial columns of `tables`, as they stand now; a source without
  // sequences of its own has none to give.
  virtual SourceResult<std::vector<SequenceValue>> read_sequences(const std::vector<SourceTable>& tables) {
    (void)tables;
    return std::vector<SequenceValue>{};
  }
};

// Opens a source by its URL's scheme: "sqlite" and "file", "postgres" and "postgresql",
// "mysql" and "mariadb".
SourceResult<std::unique_ptr<SqlSource>> open_sql_source(std::string_view url);

// What a job of the source kind (its URL's scheme) that followed from `position` may have left
// at its source when the source cannot be reached: the text that names it and the statement
// that gives it back; none when such a job holds nothing there.
std::optional<std::string> capture_left_text(std::string_view kind, std::string_view position);

// Gives back what a job that has ended left at its source (a replication slot its position
// names); none when nothing is left there, else what is still there (as left_at_source).
std::optional<std::string> release_left_capture(std::string_view url, std::string_view kind, std::string_view position);

// The text of a local value for a source: none for NULL, "true"/"false", RFC 3339 timestamps,
// serialised JSON, every other kind in its display form.
std::optional<std::string> value_to_text(const Value& v);
// The local column type a source column's values are converted into.
DataType data_type_of(Target t);
// A source value given as text (none: NULL) as a local value of the given kind.
SourceResult<Value> value_from_source_text(const std::optional<std::string>& text, Target target);

}  // namespace tarvik::migrate
