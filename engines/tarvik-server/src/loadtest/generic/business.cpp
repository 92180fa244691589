/*
 * Turns a design, a JSON object of free text and numbers, into the names, value lists and price
 * range from which a workload's SQL is built. Text meant for a table, column, status or tenant
 * goes through slugify, which yields a plain identifier or a fallback, while names, items and
 * phrases keep their wording. business_catalogue reads the parts in an order that matters: the
 * record name is checked against the parent's, and the upper price against the lower. The built-in
 * designs take the same path as one from outside, so the same rules hold for both.
 */
#include "loadtest/generic/business.hpp"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "loadtest/generic/text_cleaning.hpp"
#include "runtime/text.hpp"
#include "tarvik-sql/printer.hpp"

namespace tarvik::server {

namespace {

// Names that the generated tables use for their own columns, or SQL words that a column or
// table may not be called without quoting.
constexpr std::array<std::string_view, 24> reserved_words = {
    "id",     "key",    "qty",    "from",   "user",    "join",    "where",   "table",
    "order",  "group",  "limit",  "index",  "check",   "price",   "select",  "offset",
    "tenant", "status", "default", "primary", "line_no", "references", "created_at", "updated_at"};

// Compared in bytes after cleaning, which equals characters because slugify leaves only ASCII. A
// name of 31 is replaced by the fallback, not cut. The business prefix and suffixes such as
// "_summary" come on top of this length.
constexpr std::size_t identifier_limit = 30;
constexpr std::size_t business_name_limit = 80;

const std::vector<std::string> default_tenants = {"north", "south", "east"};
const std::vector<std::string> default_statuses = {"open", "in_progress", "done", "cancelled"};
const std::vector<std::string> default_items = {"standard", "express", "bundle", "service"};
const std::vector<std::string> default_names = {"Anita Borah", "Tomasz Wrona", "Keiko Arai", "Samuel Okafor",
                                                "Lucia Ferreira"};
const std::vector<std::string> default_cities = {"Guwahati", "Pune", "Kolkata", "Dubai"};
const std::vector<std::string> default_phrases = {"Asked for delivery before the weekend.", "Second visit this month.",
                                                  "Paid in advance."};

JsonValue texts(std::initializer_list<std::string_view> list) {
  JsonValue::Array a;
  for (std::string_view s : list) a.emplace_back(s);
  return JsonValue(std::move(a));
}

JsonValue object(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonObject o;
  for (const auto& [k, v] : members) o.set(std::string(k), v);
  return JsonValue(std::move(o));
}

// The keys must be those that business_catalogue looks up; a misspelt one would go unnoticed, as a
// missing member takes its default.
JsonValue veterinary_design() {
  return object({
      {"business", "Lakeside Veterinary Clinics"},
      {"tenants", texts({"north", "south", "east"})},
      {"parent", object({{"table", "pet_owners"}, {"label_column", "full_name"}})},
      {"record", object({{"table", "appointments"},
                         {"amount_column", "fee"},
                         {"text_column", "vet_notes"},
                         {"statuses", texts({"booked", "checked_in", "treated", "billed", "cancelled"})}})},
      {"line", object({{"table", "treatments"},
                       {"item_column", "treatment"},
                       {"items", texts({"vaccination", "dental cleaning", "x-ray", "blood test", "microchip",
                                        "deworming", "surgery consult"})},
                       {"min_price", 8},
                       {"max_price", 450}})},
      {"names", texts({"Priya Kalita", "Jonas Lindqvist", "Amara Nwosu", "Hiroshi Tanaka", "Elena Petrova",
                       "Mateo Alvarez", "Fatima Rahman"})},
      {"cities", texts({"Guwahati", "Shillong", "Jorhat", "Tezpur"})},
      {"phrases", texts({"Dog anxious during weighing; calmed with treats.",
                         "Owner asked for a reminder before the next booster.",
                         "Cat recovering well after the dental cleaning.", "Bring the previous lab report next time.",
                         "Prescribed a light diet for one week."})},
  });
}

JsonValue bike_design() {
  return object({
      {"business", "Peak Street Bike Repairs"},
      {"tenants", texts({"central", "harbour"})},
      {"parent", object({{"table", "riders"}, {"label_column", "rider_name"}})},
      {"record", object({{"table", "repair_jobs"},
                         {"amount_column", "quote_total"},
                         {"text_column", "mechanic_notes"},
                         {"statuses", texts({"received", "diagnosed", "repairing", "ready", "collected"})}})},
      {"line", object({{"table", "job_parts"},
                       {"item_column", "part"},
                       {"items", texts({"brake pads", "chain", "inner tube", "derailleur", "cable set", "tyre",
                                        "bearing kit"})},
                       {"min_price", 4},
                       {"max_price", 220}})},
      {"names", texts({"Rohan Deshmukh", "Ingrid Solberg", "Kwame Mensah", "Mei Lin Chen", "Olga Kowalczyk",
                       "Diego Romero"})},
      {"cities", texts({"Pune", "Mumbai", "Nashik"})},
      {"phrases", texts({"Rear wheel slightly out of true; trued and tensioned.", "Customer will collect after six.",
                         "Chain worn past limit; replaced with cassette.",
                         "Brake bleed needed on the front calliper."})},
  });
}

const JsonValue* member(const JsonValue& v, std::string_view a, std::string_view b = {}) {
  const JsonValue* m = v.find(a);
  if (m && !b.empty()) m = m->find(b);
  return m;
}

// Trims Unicode white space from both ends of UTF-8 text.
std::u32string trimmed_scalars(const icu::UnicodeString& s) {
  std::u32string out;
  // The index counts UTF-16 units while char32At and moveIndex32 work on whole code points: a
  // character outside the basic plane moves i by two but adds one element to out.
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i = s.moveIndex32(i, 1);
  }
  // b and e bound the kept range, e excluded. Text of white space alone ends with b equal to e, so
  // substr returns an empty string.
  std::size_t b = 0, e = out.size();
  while (b < e && is_unicode_white_space(out[b])) ++b;
  while (e > b && is_unicode_white_space(out[e - 1])) --e;
  return out.substr(b, e - b);
}

}  // namespace

// For business 7 the prefix "s7_" becomes "s7-", and the stream is "s7-events".
std::string Business::stream_name() const {
  std::string s = prefix;
  std::replace(s.begin(), s.end(), '_', '-');
  return s + "events";
}

// Cleans first and judges afterwards, so length, first digit and reserved words are tested on the
// final form. " Pet-Owners! " is trimmed and lower-cased to "pet-owners!", mapped to "pet_owners_"
// and stripped to "pet_owners". "Order" becomes "order", which is reserved, so the fallback comes
// back. The fallback itself is returned untested: callers must pass one that is already a valid
// identifier.
std::string slugify(const JsonValue* value, std::string_view fallback) {
  if (!value || !value->is_string()) return std::string(fallback);
  const std::string& text = value->as_string();
  // Trimming before lower-casing: the white space that ICU lower-cases is white space still.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::u32string trimmed = trimmed_scalars(u);
  icu::UnicodeString t;
  for (char32_t c : trimmed) t.append(static_cast<UChar32>(c));
  // The root locale keeps the result the same on every machine; under Turkish rules "I" would
  // become a dotless letter and then "_".
  t.toLower(icu::Locale::getRoot());
  std::string out;
  for (int32_t i = 0; i < t.length(); i = t.moveIndex32(i, 1)) {
    const UChar32 c = t.char32At(i);
    // Runs of other characters are not merged: "a - b" gives "a___b".
    out.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? static_cast<char>(c) : '_');
  }
  const auto b = out.find_first_not_of('_');
  // Text without a letter a-z or a digit ends here, so out[0] below has a character to read.
  if (b == std::string::npos) return std::string(fallback);
  out = out.substr(b, out.find_last_not_of('_') - b + 1);
  if (out.size() > identifier_limit || (out[0] >= '0' && out[0] <= '9') ||
      std::find(reserved_words.begin(), reserved_words.end(), out) != reserved_words.end())
    return std::string(fallback);
  return out;
}

Business business_catalogue(std::uint64_t number, const JsonValue& design) {
  static const JsonValue none;
  const JsonValue& d = design.is_object() ? design : none;
  Business b;
  b.number = number;

  // Unusable statuses turn into "open" and spellings can fall together, so duplicates must be
  // removed. unique drops only equal neighbours, hence the sort before it: "Booked", "billed",
  // "BOOKED", "Done" become billed, booked, done.
  for (const std::string& s : read_text_list(member(d, "record", "statuses"), 3, default_statuses)) {
    const JsonValue v(s);
    b.statuses.push_back(slugify(&v, "open"));
  }
  std::sort(b.statuses.begin(), b.statuses.end());
  b.statuses.erase(std::unique(b.statuses.begin(), b.statuses.end()), b.statuses.end());
  if (b.statuses.size() < 3) b.statuses = {"open", "in_progress", "done"};
  if (b.statuses.size() > 6) b.statuses.resize(6);

  // The three tables need three distinct names: a clash falls back to the fixed name, and
  // when a design took that name already, to a second one.
  b.parent = slugify(member(d, "parent", "table"), "clients");
  b.record = slugify(member(d, "record", "table"), "orders");
  // With parent and record both "orders" the record becomes "records"; with both "jobs" it becomes
  // "orders". Either way it differs from the parent.
  if (b.record == b.parent) b.record = b.parent == "orders" ? "records" : "orders";
  b.line = slugify(member(d, "line", "table"), "lines");
  if (b.line == b.parent || b.line == b.record)
    b.line = b.parent == "lines" || b.record == "lines" ? "line_items" : "lines";

  const JsonValue* min_price = member(d, "line", "min_price");
  b.min_price = 5;
  if (min_price && min_price->is_number()) {
    const double p = min_price->number_as_double();
    if (p > 0 && p < 100000) b.min_price = p;
  }
  const JsonValue* max_price = member(d, "line", "max_price");
  // The default follows the lower price, so the range is never empty: 5 gives 200, and 20 gives
  // 800. A design with min_price 20 and max_price 10 also ends at 800, because the upper price
  // must exceed the lower one.
  b.max_price = b.min_price * 40;
  if (max_price && max_price->is_number()) {
    const double p = max_price->number_as_double();
    if (p > b.min_price && p < 1000000) b.max_price = p;
  }

  std::vector<std::string> tenants = read_text_list(member(d, "tenants"), 2, default_tenants);
  if (tenants.size() > 5) tenants.resize(5);
  for (const std::string& s : tenants) {
    const JsonValue v(s);
    b.tenants.push_back(slugify(&v, "main"));
  }
  if (b.tenants.size() < 2) b.tenants = {"north", "south"};

  const JsonValue* name = member(d, "business");
  b.name = name && name->is_string() ? std::string(utf8_prefix(name->as_string(), business_name_limit)) : "A business";
  // The letter in front keeps table names from starting with a digit, and the closing underscore
  // keeps numbers apart: "s1_" is not the start of "s12_orders". retire_business relies on this
  // when it picks out documents by prefix.
  b.prefix = "s" + std::to_string(number) + "_";
  b.label_column = slugify(member(d, "parent", "label_column"), "name");
  b.amount_column = slugify(member(d, "record", "amount_column"), "amount");
  b.text_column = slugify(member(d, "record", "text_column"), "notes");
  b.item_column = slugify(member(d, "line", "item_column"), "item");
  // These lists are not slugified, since they are values and not identifiers; where they enter SQL
  // text they must go through sql_literal.
  b.items = read_text_list(member(d, "line", "items"), 4, default_items);
  b.names = read_text_list(member(d, "names"), 5, default_names);
  b.cities = read_text_list(member(d, "cities"), 3, default_cities);
  b.phrases = read_text_list(member(d, "phrases"), 5, default_phrases);
  return b;
}

const JsonValue& builtin_design(std::uint64_t number) {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const JsonValue designs[2] = {veterinary_design(), bike_design()};
  return designs[number % 2];
}

Business business_schema_text(std::uint64_t number) { return business_catalogue(number, builtin_design(number)); }

std::string sql_literal(std::string_view text) { return sql::quote_string(text); }

}  // namespace tarvik::server
