/*
 * Defines how the source model is carried as JSON. A text pair has a hand-written codec and
 * travels as an array of two strings, while the other types publish a table that ties a JSON key
 * to a member. Such a table is built on the first call, kept for the rest of the process and
 * handed out by reference. The key strings are the stored format, so renaming a member is harmless
 * but changing its key breaks documents written earlier.
 */
#include "tarvik-migrate/source_model.hpp"

namespace tarvik::json {

// Accepts an array of exactly two strings: [] fails with length 0 and ["a"] with length 1. The
// members are filled as they are read, so after an error v may hold a new first and an old second
// and should be discarded.
JsonResult<void> JsonCodec<tarvik::migrate::TextPair>::read(JsonReader& r, tarvik::migrate::TextPair& v) {
  TARVIK_TRY(r.begin_array());
  if (!TARVIK_TRY(r.next_element(true))) return std::unexpected(r.error("invalid length 0, expected a tuple of size 2"));
  v.first = TARVIK_TRY(r.read_string());
  if (!TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("invalid length 1, expected a tuple of size 2"));
  v.second = TARVIK_TRY(r.read_string());
  // Reading stops at the third element, so an array of five strings is also reported as length 3.
  if (TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("invalid length 3, expected a tuple of size 2"));
  return {};
}

// The order here has to match read(): the position in the array is all that tells the two strings
// apart.
void JsonCodec<tarvik::migrate::TextPair>::write(JsonWriter& w, const tarvik::migrate::TextPair& v) {
  w.begin_array();
  w.string(v.first);
  w.string(v.second);
  w.end_array();
}

}  // namespace tarvik::json

namespace tarvik::inline migrate {

// A static inside the function is built on first use and its initialisation is thread-safe. That
// also avoids depending on the order in which static objects of different source files are set up.
const JsonRecord<Issue>& Issue::json_record() {
  static const JsonRecord<Issue> r("struct Issue", {
                                                       field("level", &Issue::level),
                                                       field("object", &Issue::object),
                                                       field("message", &Issue::message),
                                                   });
  return r;
}

// The table binds members by pointer, so it holds no data of an instance and one table serves all
// values of the type.
const JsonRecord<Named>& Named::json_record() {
  static const JsonRecord<Named> r("struct Named", {
                                                       field("name", &Named::name),
                                                       field("columns", &Named::columns),
                                                   });
  return r;
}

// The keys are in camel case like the members, and both must be kept in step with whatever reads
// the JSON.
const JsonRecord<ForeignKey>& ForeignKey::json_record() {
  static const JsonRecord<ForeignKey> r("struct ForeignKey", {
                                                                 field("name", &ForeignKey::name),
                                                                 field("columns", &ForeignKey::columns),
                                                                 field("table", &ForeignKey::table),
                                                                 field("refColumns", &ForeignKey::refColumns),
                                                                 field("onDelete", &ForeignKey::onDelete),
                                                                 field("onUpdate", &ForeignKey::onUpdate),
                                                             });
  return r;
}

// The key "default" maps to default_, since the plain word is reserved in C++ and cannot name a
// member. It is the one key in this table that differs from its member's name.
const JsonRecord<SourceColumn>& SourceColumn::json_record() {
  static const JsonRecord<SourceColumn> r("struct SourceColumn", {
                                                                     field("name", &SourceColumn::name),
                                                                     field("sourceType", &SourceColumn::sourceType),
                                                                     field("target", &SourceColumn::target),
                                                                     field("declared", &SourceColumn::declared),
                                                                     field("nullable", &SourceColumn::nullable),
                                                                     field("default", &SourceColumn::default_),
                                                                     field("serial", &SourceColumn::serial),
                                                                     field("values", &SourceColumn::values),
                                                                 });
  return r;
}

// A member added to the struct has to be added here as well; the table knows only the members
// listed, so one left out would not be carried in the JSON.
const JsonRecord<SourceTable>& SourceTable::json_record() {
  static const JsonRecord<SourceTable> r("struct SourceTable", {
                                                                   field("name", &SourceTable::name),
                                                                   field("columns", &SourceTable::columns),
                                                                   field("primaryKey", &SourceTable::primaryKey),
                                                                   field("uniques", &SourceTable::uniques),
                                                                   field("indexes", &SourceTable::indexes),
                                                                   field("foreignKeys", &SourceTable::foreignKeys),
                                                                   field("checks", &SourceTable::checks),
                                                                   field("estimatedRows", &SourceTable::estimatedRows),
                                                               });
  return r;
}

// The outermost table of the model, with the tables and issues found at the source beside the
// fields on change capture. Its keys are the top level of the document, so a change to one of them
// affects whoever reads a stored schema.
const JsonRecord<SourceSchema>& SourceSchema::json_record() {
  static const JsonRecord<SourceSchema> r(
      "struct SourceSchema", {
                                 field("kind", &SourceSchema::kind),
                                 field("version", &SourceSchema::version),
                                 field("tables", &SourceSchema::tables),
                                 field("issues", &SourceSchema::issues),
                                 field("changeCapture", &SourceSchema::changeCapture),
                                 field("changeCaptureNote", &SourceSchema::changeCaptureNote),
                             });
  return r;
}

}  // namespace tarvik::migrate
