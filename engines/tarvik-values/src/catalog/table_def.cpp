/*
 * Maps the parts of a table definition to JSON and back. Plain structs do it with a
 * `json_record()` that pairs each JSON name with a member, and TableDef's record holds the other
 * parts as fields; `encode_table_def` and `decode_table_def` are the entry points for a whole
 * definition. IndexMethod is written by hand instead, because its members depend on its kind:
 * `JsonCodec<IndexMethod>` streams it to and from text, while `to_json` builds the same shape as a
 * value. Both index `kMethodKinds` by the enum, so the enum, the name table and the branches on
 * the kind must change together.
 */
#include "tarvik-values/catalog/table_def.hpp"

#include <cmath>

#include "tarvik-base/try.hpp"

namespace tarvik::inline values {

// The record is a function-local static: it is built on the first call, the language makes that
// initialization thread-safe, and the returned reference stays valid for later callers. The other
// `json_record()` functions work the same way.
const JsonRecord<GeoMod>& GeoMod::json_record() {
  static const JsonRecord<GeoMod> r("struct GeoMod", {field("kind", &GeoMod::kind), field("srid", &GeoMod::srid)});
  return r;
}

// JSON names are given as strings apart from the members, so renaming a member leaves the encoded
// form alone, while changing a string changes what is written and what is looked for on reading.
// `default` has to differ from its member `default_sql`, since it is a C++ keyword. The last three
// fields carry `fill_default` and `omit_empty`, so a column without them stays short and still
// reads.
const JsonRecord<ColumnDef>& ColumnDef::json_record() {
  static const JsonRecord<ColumnDef> r(
      "struct ColumnDef", {
                              field("name", &ColumnDef::name),
                              field("type", &ColumnDef::type),
                              field("not_null", &ColumnDef::not_null),
                              field("default", &ColumnDef::default_sql),
                              field("serial", &ColumnDef::serial),
                              field("declared", &ColumnDef::declared).when_absent(Absent::fill_default).omit_empty(),
                              field("dims", &ColumnDef::dims).when_absent(Absent::fill_default).omit_empty(),
                              field("geo", &ColumnDef::geo).when_absent(Absent::fill_default).omit_empty(),
                          });
  return r;
}

// ---- IndexMethod ------------------------------------------------------------------------

namespace {

// Position is meaning here: entry i is the name of the `Kind` whose numeric value is i. Writing
// casts the kind to an index and reading casts the index back, so reordering this list alone would
// turn one index kind into another without any error.
constexpr std::array<std::string_view, 3> kMethodKinds = {"btree", "hnsw", "spatial"};

// Compares element by element, because the array's own `==` would use the floating-point rule by
// which NaN differs from itself. An extent such as {0, NaN, 1, 1}, which is what [0, null, 1, 1]
// reads as, therefore equals its own copy.
bool same_extent(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  for (std::size_t i = 0; i < 4; ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

// Accepts exactly four elements, each a number or null; a string or a nested array among them
// fails the whole read. `r` supplies only the error, as the value has already been parsed into
// `v`.
JsonResult<std::array<double, 4>> extent_from_json(const JsonReader& r, const JsonValue& v) {
  if (!v.is_array()) return std::unexpected(r.error("invalid type: " + describe_json(v) + ", expected an array of length 4"));
  const auto& a = v.as_array();
  // The length is checked before the loop, which indexes four elements without looking at the size
  // again: [1, 2, 3] ends here with "invalid length 3".
  if (a.size() != 4)
    return std::unexpected(r.error("invalid length " + std::to_string(a.size()) + ", expected an array of length 4"));
  std::array<double, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    // A non-finite number is written null; it reads back as NaN so the record stays readable.
    if (a[i].is_null()) out[i] = std::nan("");
    else if (a[i].is_number()) out[i] = a[i].number_as_double();
    else return std::unexpected(r.error("invalid type: " + describe_json(a[i]) + ", expected f64"));
  }
  return out;
}

}  // namespace

// Only the members that belong to the kind take part. Two Btree methods are equal even if their
// `m` or `extent` differ, since those members are not written for that kind and could not survive
// a round trip.
bool IndexMethod::operator==(const IndexMethod& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Btree: return true;
    case Kind::Hnsw: return metric == o.metric && m == o.m && ef_construction == o.ef_construction;
    case Kind::Spatial: return same_extent(extent, o.extent);
  }
  // Reached only when `kind` holds a value outside the enumerators. The switch has no default, so
  // a compiler that warns about unhandled enumerators can point out a new kind here.
  return false;
}

// Sets the same members under the same names and in the same order as
// `JsonCodec<IndexMethod>::write`; a member added to one has to be added to the other and to both
// branches of `read`.
JsonValue IndexMethod::to_json() const {
  JsonObject o;
  o.set("kind", JsonValue(kMethodKinds[static_cast<std::size_t>(kind)]));
  if (kind == Kind::Hnsw) {
    o.set("metric", JsonValue(json_enum_name(metric)));
    o.set("m", JsonValue(m));
    o.set("ef_construction", JsonValue(ef_construction));
  } else if (kind == Kind::Spatial) {
    JsonValue::Array a;
    // JSON has no infinity or NaN, so such a bound becomes null and keeps its position, leaving
    // the array at the four elements `extent_from_json` insists on.
    for (double d : extent) a.push_back(std::isfinite(d) ? JsonValue(d) : JsonValue());
    o.set("extent", JsonValue(std::move(a)));
  }
  return JsonValue(std::move(o));
}

}  // namespace tarvik::values

namespace tarvik::json {

// Takes two shapes. {"kind":"spatial","extent":[0,0,1,1]} names its members, and
// ["spatial",[0,0,1,1]] gives them by position. The next character decides between them before
// anything is consumed. An error can leave `v` partly filled, because it is reset and then
// assigned member by member, so callers should use it only on success.
JsonResult<void> JsonCodec<IndexMethod>::read(JsonReader& r, IndexMethod& v) {
  int c = r.peek();
  if (c == '{') {
    // All members are gathered before the kind is looked up, so `kind` may stand anywhere in the
    // object, even after the members whose meaning depends on it.
    std::vector<JsonMember> members = TARVIK_TRY(read_buffered_object(r));
    // The reset clears whatever the caller's object held, so members that do not belong to the new
    // kind end up at their defaults and not at values from an earlier read.
    v = IndexMethod{};
    v.kind = static_cast<IndexMethod::Kind>(TARVIK_TRY(buffered_kind(r, members, kMethodKinds)));
    if (v.kind == IndexMethod::Kind::Hnsw) {
      // All three lookups come before the first conversion, so a failed lookup is reported ahead
      // of a malformed value in one of the others.
      const JsonValue* metric = TARVIK_TRY(buffered_member(r, members, "metric", true));
      const JsonValue* m = TARVIK_TRY(buffered_member(r, members, "m", true));
      const JsonValue* ef = TARVIK_TRY(buffered_member(r, members, "ef_construction", true));
      v.metric = static_cast<Metric>(TARVIK_TRY(enum_from_json(r, *metric, JsonEnum<Metric>::names)));
      v.m = TARVIK_TRY(u32_from_json(r, *m));
      v.ef_construction = TARVIK_TRY(u32_from_json(r, *ef));
    } else if (v.kind == IndexMethod::Kind::Spatial) {
      const JsonValue* extent = TARVIK_TRY(buffered_member(r, members, "extent", true));
      v.extent = TARVIK_TRY(extent_from_json(r, *extent));
    }
    return {};
  }
  if (c == '[') {
    // The kind, then the kind's members in order.
    JsonValue arr = TARVIK_TRY(r.read_value());
    const auto& a = arr.as_array();
    // This check also protects the `a.size() - 1` further down, which would wrap around for an
    // empty array.
    if (a.empty()) return std::unexpected(r.error("missing field `kind`"));
    if (!a[0].is_string())
      return std::unexpected(r.error("invalid type: " + describe_json(a[0]) + ", expected variant identifier"));
    // Starts at the table's size, which is no valid index, and so doubles as the "not found" mark.
    // The cast to `Kind` must stay behind the test for it.
    std::size_t k = kMethodKinds.size();
    for (std::size_t i = 0; i < kMethodKinds.size(); ++i)
      if (kMethodKinds[i] == a[0].as_string()) k = i;
    if (k == kMethodKinds.size()) return std::unexpected(r.error(unknown_variant_message(a[0].as_string(), kMethodKinds)));
    v = IndexMethod{};
    v.kind = static_cast<IndexMethod::Kind>(k);
    // Number of elements expected after the kind: ["hnsw", metric, m, ef_construction] has 3,
    // ["spatial", extent] has 1, ["btree"] has 0. For ["hnsw", metric, 16], `have` is 2 and the
    // read fails with "invalid length 2".
    std::size_t want = v.kind == IndexMethod::Kind::Hnsw ? 3 : v.kind == IndexMethod::Kind::Spatial ? 1 : 0;
    std::size_t have = a.size() - 1;
    if (have < want) {
      // Two texts are enough: Btree wants 0 elements, so `have < want` cannot hold for it.
      std::string variant = v.kind == IndexMethod::Kind::Hnsw ? "struct variant IndexMethod::Hnsw with 3 elements"
                                                              : "struct variant IndexMethod::Spatial with 1 element";
      return std::unexpected(r.error("invalid length " + std::to_string(have) + ", expected " + variant));
    }
    // Extra elements are refused, not skipped, so ["btree", 5] is an error.
    if (have > want) return std::unexpected(r.error("trailing characters"));
    if (v.kind == IndexMethod::Kind::Hnsw) {
      v.metric = static_cast<Metric>(TARVIK_TRY(enum_from_json(r, a[1], JsonEnum<Metric>::names)));
      v.m = TARVIK_TRY(u32_from_json(r, a[2]));
      v.ef_construction = TARVIK_TRY(u32_from_json(r, a[3]));
    } else if (v.kind == IndexMethod::Kind::Spatial) {
      v.extent = TARVIK_TRY(extent_from_json(r, a[1]));
    }
    return {};
  }
  // A peek of -1 means the input has ended, which gets its own message; any other character starts
  // a value of the wrong type.
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  return std::unexpected(r.invalid_type("internally tagged enum IndexMethod"));
}


// Writes `kind` first and then only the members of that kind. The order matters to no object
// reader here, but it matches `to_json` and the positions of the array form.
void JsonCodec<IndexMethod>::write(JsonWriter& w, const IndexMethod& v) {
  w.begin_object();
  w.key("kind");
  w.string(kMethodKinds[static_cast<std::size_t>(v.kind)]);
  if (v.kind == IndexMethod::Kind::Hnsw) {
    w.key("metric");
    w.string(json_enum_name(v.metric));
    w.key("m");
    w.u64(v.m);
    w.key("ef_construction");
    w.u64(v.ef_construction);
  } else if (v.kind == IndexMethod::Kind::Spatial) {
    w.key("extent");
    w.begin_array();
    for (double d : v.extent) w.f64(d);
    w.end_array();
  }
  w.end_object();
}

}  // namespace tarvik::json

namespace tarvik::inline values {

// ---- the other parts ---------------------------------------------------------------------

const JsonRecord<UniqueDef>& UniqueDef::json_record() {
  // `exprs` and `expr_types` may be missing from the input and are left out when empty, so a
  // constraint over plain columns carries neither. `object_only` is set here and on IndexDef, and
  // on no other record in these definitions.
  static const JsonRecord<UniqueDef> r(
      "struct UniqueDef",
      {
          field("id", &UniqueDef::id),
          field("name", &UniqueDef::name),
          field("columns", &UniqueDef::columns),
          field("exprs", &UniqueDef::exprs).when_absent(Absent::fill_default).omit_empty(),
          field("expr_types", &UniqueDef::expr_types).when_absent(Absent::fill_default).omit_empty(),
          field("predicate", &UniqueDef::predicate).omit_empty(),
      },
      RecordOptions{.object_only = true});
  return r;
}

// `method` has a default for when it is absent, so an index record that does not mention one still
// reads, with a default-constructed IndexMethod. Unlike `exprs` or `include`, it is not marked
// `omit_empty`.
const JsonRecord<IndexDef>& IndexDef::json_record() {
  static const JsonRecord<IndexDef> r(
      "struct IndexDef",
      {
          field("id", &IndexDef::id),
          field("name", &IndexDef::name),
          field("columns", &IndexDef::columns),
          field("exprs", &IndexDef::exprs).when_absent(Absent::fill_default).omit_empty(),
          field("expr_types", &IndexDef::expr_types).when_absent(Absent::fill_default).omit_empty(),
          field("predicate", &IndexDef::predicate).omit_empty(),
          field("method", &IndexDef::method).when_absent(Absent::fill_default),
          field("include", &IndexDef::include).when_absent(Absent::fill_default).omit_empty(),
      },
      RecordOptions{.object_only = true});
  return r;
}

const JsonRecord<ForeignKeyDef>& ForeignKeyDef::json_record() {
  static const JsonRecord<ForeignKeyDef> r("struct ForeignKeyDef", {
                                                                       field("name", &ForeignKeyDef::name),
                                                                       field("columns", &ForeignKeyDef::columns),
                                                                       field("ref_table", &ForeignKeyDef::ref_table),
                                                                       field("ref_columns", &ForeignKeyDef::ref_columns),
                                                                       field("on_delete", &ForeignKeyDef::on_delete),
                                                                       field("on_update", &ForeignKeyDef::on_update),
                                                                   });
  return r;
}

const JsonRecord<CheckDef>& CheckDef::json_record() {
  static const JsonRecord<CheckDef> r("struct CheckDef", {field("name", &CheckDef::name), field("expr", &CheckDef::expr)});
  return r;
}

// The JSON name `using` is a C++ keyword, hence the member `using_sql`.
const JsonRecord<PolicyDef>& PolicyDef::json_record() {
  static const JsonRecord<PolicyDef> r("struct PolicyDef", {
                                                               field("name", &PolicyDef::name),
                                                               field("command", &PolicyDef::command),
                                                               field("roles", &PolicyDef::roles),
                                                               field("using", &PolicyDef::using_sql),
                                                               field("with_check", &PolicyDef::with_check),
                                                           });
  return r;
}

const JsonRecord<TriggerDef>& TriggerDef::json_record() {
  static const JsonRecord<TriggerDef> r("struct TriggerDef", {
                                                                 field("name", &TriggerDef::name),
                                                                 field("timing", &TriggerDef::timing),
                                                                 field("events", &TriggerDef::events),
                                                                 field("columns", &TriggerDef::columns),
                                                                 field("row", &TriggerDef::row),
                                                                 field("when", &TriggerDef::when),
                                                                 field("function", &TriggerDef::function),
                                                                 field("args", &TriggerDef::args),
                                                                 field("enabled", &TriggerDef::enabled),
                                                                 field("created_at", &TriggerDef::created_at),
                                                             });
  return r;
}

const JsonRecord<MaterializedDef>& MaterializedDef::json_record() {
  static const JsonRecord<MaterializedDef> r("struct MaterializedDef", {
                                                                           field("sql", &MaterializedDef::sql),
                                                                           field("depends", &MaterializedDef::depends),
                                                                           field("populated", &MaterializedDef::populated),
                                                                       });
  return r;
}

// `indexes`, `materialized` and `triggers` are the fields with a default for absence, so
// definitions that lack them still decode. A field added later needs the same marking if text
// encoded before it existed is to stay readable.
const JsonRecord<TableDef>& TableDef::json_record() {
  static const JsonRecord<TableDef> r(
      "struct TableDef", {
                             field("id", &TableDef::id),
                             field("name", &TableDef::name),
                             field("columns", &TableDef::columns),
                             field("primary_key", &TableDef::primary_key),
                             field("uniques", &TableDef::uniques),
                             field("indexes", &TableDef::indexes).when_absent(Absent::fill_default),
                             field("foreign_keys", &TableDef::foreign_keys),
                             field("checks", &TableDef::checks),
                             field("rls_enabled", &TableDef::rls_enabled),
                             field("policies", &TableDef::policies),
                             field("grants", &TableDef::grants),
                             field("next_index_id", &TableDef::next_index_id),
                             field("created_at", &TableDef::created_at),
                             field("materialized", &TableDef::materialized).when_absent(Absent::fill_default).omit_empty(),
                             field("triggers", &TableDef::triggers).when_absent(Absent::fill_default).omit_empty(),
                         });
  return r;
}

// The two functions are each other's inverse in form; decoding can fail, and reports that through
// the JsonResult.
std::string encode_table_def(const TableDef& t) { return encode_json(t); }
JsonResult<TableDef> decode_table_def(std::string_view bytes) { return decode_json<TableDef>(bytes); }

}  // namespace tarvik::values
