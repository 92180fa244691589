#pragma once

// A business of the generic workload: an invented company with a parent table (its
// customers), a record table (its transactions, with a status and an amount kept by a
// trigger as the sum of their lines) and a line table, plus the stream, search index, cache
// keys and documents named after it. A `Business` is read from a design, a JSON object that
// the outside AI service wrote or one of the two built-in designs, and every name in it is a
// safe lower-case SQL identifier, so the statements built from it need no further checks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-json/value.hpp"

namespace tarvik::server {

struct Business {
  std::uint64_t number = 0;
  std::string name;
  std::string prefix;  // "s<number>_"
  std::vector<std::string> tenants;  // 2 to 5 identifiers
  std::string parent;                // base names of the three tables, without the prefix
  std::string label_column;
  std::string record;
  std::string amount_column;
  std::string text_column;
  std::vector<std::string> statuses;  // 3 to 6 identifiers, ascending
  std::string line;
  std::string item_column;
  std::vector<std::string> items;   // 4 to 60
  double min_price = 5;
  double max_price = 200;
  std::vector<std::string> names;    // 5 to 60
  std::vector<std::string> cities;   // 3 to 60
  std::vector<std::string> phrases;  // 3 to 60

  std::string parent_table() const { return prefix + parent; }
  std::string record_table() const { return prefix + record; }
  std::string line_table() const { return prefix + line; }
  // The stream of its events: the prefix with "_" turned into "-", then "events".
  std::string stream_name() const;
  // The cache key of its leaderboard of tenants by amount.
  std::string top_key() const { return prefix + "top"; }
};

// An identifier made of a design's text: lower case, every character outside a-z and 0-9 one
// "_", no "_" at either end, 1 to 30 characters, not beginning with a digit and not one of
// the words that the generated tables use themselves; the default otherwise.
std::string slugify(const JsonValue* value, std::string_view fallback);

// The business of that number read from a design; missing or unusable parts take defaults.
// Never fails: a design that is not an object gives a business of defaults only.
Business business_catalogue(std::uint64_t number, const JsonValue& design);

// The built-in design for the number: the veterinary clinics for an even number, the bike
// repairs for an odd one.
const JsonValue& builtin_design(std::uint64_t number);
Business business_schema_text(std::uint64_t number);

// A text as an SQL string literal: each "'" doubled, the whole in single quotes.
std::string sql_literal(std::string_view text);

}  // namespace tarvik::server
