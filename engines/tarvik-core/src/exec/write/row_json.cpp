#include <algorithm>
#include <cmath>

#include "tarvik-core/exec/dml.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-values/conversion_notes.hpp"

namespace tarvik::core {

namespace {

// JSON has no number for NaN or the infinities, so a change record holds such a float as
// null: the writing statement says so, lest a reader of the feed take it for a NULL.
void note_unwritten_float(std::string_view column, double f) {
  if (!ConversionNotes::wanted()) return;
  const char* spelled = std::isnan(f) ? "NaN" : f > 0 ? "Infinity" : "-Infinity";
  ConversionNotes::add("the column \"" + std::string(column) + "\" holds the float " + spelled +
                       ", which JSON cannot write: the change feed's record of the row holds null");
}

// One value as its JSON form (Value::to_json) is written, without making that form first for
// the kinds rows mostly hold.
void write_value_json(JsonWriter& w, const Value& v, std::string_view column) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); return;
    case Value::Kind::Bool: w.boolean(v.as_bool()); return;
    case Value::Kind::Int: {
      const std::int64_t i = v.as_int();
      if (i >= 0)
        w.u64(static_cast<std::uint64_t>(i));
      else
        w.i64(i);
      return;
    }
    case Value::Kind::Float:
      if (std::isfinite(v.as_float())) [[likely]] {
        w.f64(v.as_float());
      } else {
        note_unwritten_float(column, v.as_float());
        w.null();
      }
      return;
    case Value::Kind::Text: w.string(v.as_text()); return;
    default: w.value(v.to_json());
  }
}

// How a table's rows are written: the columns' member order and each member's name as the
// JSON key text it is written as. Made again only when the columns differ from the last ones.
struct RowShape {
  std::vector<std::string> names;  // in column order, to tell the columns apart
  std::vector<std::size_t> order;  // column positions in name order
  std::vector<std::string> keys;   // in name order: "name":
  bool unique = true;
};

void make_shape(RowShape& shape, const std::vector<ColumnDef>& columns, std::size_t n) {
  shape.names.clear();
  for (std::size_t i = 0; i < n; ++i) shape.names.push_back(columns[i].name);
  shape.order.resize(n);
  for (std::size_t i = 0; i < n; ++i) shape.order[i] = i;
  std::stable_sort(shape.order.begin(), shape.order.end(),
                   [&](std::size_t a, std::size_t b) { return shape.names[a] < shape.names[b]; });
  shape.unique = true;
  for (std::size_t i = 1; i < n; ++i)
    if (shape.names[shape.order[i - 1]] == shape.names[shape.order[i]]) shape.unique = false;
  shape.keys.clear();
  JsonWriter w(64);
  for (std::size_t i = 0; i < n; ++i) {
    w.clear();
    w.key(shape.names[shape.order[i]]);
    shape.keys.emplace_back(w.view());
  }
}

bool same_columns(const RowShape& shape, const std::vector<ColumnDef>& columns, std::size_t n) {
  if (shape.names.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (shape.names[i] != columns[i].name) return false;
  return true;
}

// The text of row_to_json_object's object, written from the row itself: members in name
// order. Names are unique in a table; should two be the same, the object's own rule (the
// last one wins) is left to it.
std::string row_json_text(const std::vector<ColumnDef>& columns, std::span<const Value> row) {
  const std::size_t n = std::min(columns.size(), row.size());
  // A statement writes its rows to one table, mostly: telling its columns from the last ones
  // costs a comparison of names, not a sort and a scan of each for escapes.
  thread_local RowShape shape;
  if (!same_columns(shape, columns, n)) make_shape(shape, columns, n);
  if (!shape.unique) {
    for (std::size_t i = 0; i < n; ++i)
      if (row[i].kind() == Value::Kind::Float && !std::isfinite(row[i].as_float()))
        note_unwritten_float(columns[i].name, row[i].as_float());
    JsonWriter w;
    w.value(row_to_json_object(columns, row));
    return std::move(w).take();
  }
  thread_local JsonWriter w(256);
  w.clear();
  w.begin_object();
  for (std::size_t i = 0; i < n; ++i) {
    w.raw_open(shape.keys[i]);
    write_value_json(w, row[shape.order[i]], shape.names[shape.order[i]]);
  }
  w.end_object();
  return std::string(w.view());
}

}  // namespace

std::vector<std::pair<std::string, JsonValue>> row_json_pairs(const std::vector<ColumnDef>& columns,
                                                              std::span<const Value> row) {
  std::vector<std::pair<std::string, JsonValue>> out;
  std::size_t n = std::min(columns.size(), row.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(columns[i].name, row[i].to_json());
  return out;
}

JsonValue row_to_json_object(const std::vector<ColumnDef>& columns, std::span<const Value> row) {
  const std::size_t n = std::min(columns.size(), row.size());
  std::vector<JsonMember> members;
  members.reserve(n);
  for (std::size_t i = 0; i < n; ++i) members.push_back(JsonMember{columns[i].name, row[i].to_json()});
  return JsonValue(JsonObject::from_unsorted(std::move(members)));
}

void record_row_change(ExecContext& ctx, const TableDef& def, std::string_view op,
                       const std::vector<Value>* old_row, const std::vector<Value>* new_row) {
  // Every written row passes here, and its record is only ever written out to the change log:
  // the rows are kept as the text they will be written as.
  // Made in its place in the list rather than moved there.
  ChangeItem& item = ctx.changes.emplace_back();
  item.table = def.name;
  item.op = op;
  if (old_row) item.old_row_json = row_json_text(def.columns, *old_row);
  if (new_row) item.new_row_json = row_json_text(def.columns, *new_row);
}

}  // namespace tarvik::core
