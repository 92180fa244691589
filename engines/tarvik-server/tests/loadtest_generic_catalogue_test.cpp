// The generic workload's reading of business designs: the cleaning of generated texts, the
// text lists with their minimums and defaults, identifiers, and the normalised business.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "loadtest/generic/business.hpp"
#include "loadtest/generic/generic_workload.hpp"
#include "loadtest/generic/text_cleaning.hpp"
#include "loadtest/value_helpers.hpp"
#include "tarvik-json/reader.hpp"

namespace {

using namespace tarvik;
using namespace tarvik::server;
using Texts = std::vector<std::string>;

// A text that does not parse records a failure without ending the test and yields a default value.
// The result is returned by value, so a caller that passes a pointer into it has to keep it in a
// variable first.
JsonValue json(std::string_view text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// The parsed document is a temporary that lives until the end of this expression, long enough for
// the cleaning to read its array; what comes back are strings of their own.
Texts clean(std::string_view array_text) { return clean_json_texts(json(array_text).as_array()); }

// Here n counts copies, not bytes: 161 copies of "é" are 322 bytes but 161 characters, which lets
// a case tell a limit in characters from one in bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(GeneratedTexts, CleaningTrimsDropsControlsAndCutsAtTheLimit) {
  const std::string letters165_with_controls = [] {
    std::string s;
    for (int i = 0; i < 165; ++i) {
      s += static_cast<char>('a' + i % 26);
      // The escape goes in as six plain characters, so that the JSON parser, not the C++ compiler,
      // makes the control character.
      if (i % 16 == 3) s += "\\u0001";  // ten control characters among them
    }
    return s;
  }();
  struct Case {
    std::string array;
    Texts want;
  } cases[] = {
      {"[]", {}},
      {"[1, null, {\"a\": \"b\"}, true, [\"x\"]]", {}},
      {"[7, \"  \", \"\", \"north\"]", {"north"}},
      {"[\"\\tline one\\nline two\\r\\n\"]", {"line oneline two"}},
      {"[\"ready \\u0007\"]", {"ready "}},
      {"[\"\\u0001\\u0002\"]", {}},
      {"[\"\\u0085mid\\u0085dle\\u0085\"]", {"middle"}},
      {"[\"\\u200bzero\\u200b\"]", {"\u200bzero\u200b"}},
      {"[\"\\u3000wide\\u00a0\"]", {"wide"}},
      {"[\"a\", \"a\"]", {"a", "a"}},
      {"[\"" + repeat("x", 160) + "\"]", {repeat("x", 160)}},
      {"[\"" + repeat("y", 200) + "\"]", {repeat("y", 160)}},
      {"[\"" + repeat("é", 161) + "\"]", {repeat("é", 160)}},
      {"[\"" + repeat("b", 159) + " tail\"]", {repeat("b", 159) + " "}},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.array), c.want) << c.array;

  // Exactly 160 letters must remain of the 165, which holds only if the control characters are
  // gone before the limit is counted; cutting first would leave fewer.
  const Texts spread = clean("[\"" + letters165_with_controls + "\"]");
  ASSERT_EQ(spread.size(), 1u);
  EXPECT_EQ(spread[0].size(), 160u);
  EXPECT_EQ(spread[0].find('\x01'), std::string::npos);

  // The limit applies per text, so 25 letters become 20 and "ok" passes unchanged. A limit of 0
  // gives an empty list, not a list of empty strings.
  const JsonValue limited = json("[\"" + repeat("z", 25) + "\", \"ok\"]");
  EXPECT_EQ(clean_json_texts_limited(limited.as_array(), 20), (Texts{repeat("z", 20), "ok"}));
  EXPECT_TRUE(clean_json_texts_limited(limited.as_array(), 0).empty());
  EXPECT_EQ(clean_json_texts_limited(limited.as_array(), 160), clean_json_texts(limited.as_array()));
}

TEST(GeneratedTexts, TextListsDropNeighbourRepeatsAndFallBackBelowTheMinimum) {
  const Texts defaults = {"d1", "d2"};
  // Only neighbours are compared: the second "a" goes, but the last one stays because "b" stands
  // between. The minimum is tested on the three that remain, so 4 brings the defaults.
  const JsonValue repeats = json(R"(["a", "a", "b", "a"])");
  EXPECT_EQ(read_text_list(&repeats, 1, defaults), (Texts{"a", "b", "a"}));
  EXPECT_EQ(read_text_list(&repeats, 4, defaults), defaults);  // three remain after the repeat
  // Numbers are cleaned away, leaving zero texts, which is below a minimum of 1. An object is no
  // list either, even with an array inside it, and a null pointer stands for an absent field.
  const JsonValue numbers = json("[1, 2, 3]");
  EXPECT_EQ(read_text_list(&numbers, 1, defaults), defaults);
  const JsonValue not_array = json(R"({"a": ["x"]})");
  EXPECT_EQ(read_text_list(&not_array, 1, defaults), defaults);
  EXPECT_EQ(read_text_list(nullptr, 1, {}), Texts{});

  // A list is capped at 60 entries and the first ones are kept, so "note 0" to "note 59" survive
  // out of seventy.
  JsonValue::Array seventy;
  for (int i = 0; i < 70; ++i) seventy.emplace_back("note " + std::to_string(i));
  const JsonValue many(seventy);
  const Texts kept = read_text_list(&many, 1, {});
  ASSERT_EQ(kept.size(), 60u);
  EXPECT_EQ(kept.back(), "note 59");
}

TEST(BusinessCatalogue, IdentifiersAreSafeLowerCaseNames) {
  // Letters are lower-cased, other characters turn into one underscore apiece, and underscores at
  // the ends go: "Café Orders" gives "caf__orders", one for the é and one for the space. A leading
  // digit, a reserved name, nothing left, or more than 30 characters gives the fallback; a name
  // that is too long is never shortened.
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {R"("Pet Owners")", "pet_owners"},
      {R"("  Repair-Jobs!!  ")", "repair_jobs"},
      {R"("Order")", "dflt"},
      {R"("created_at")", "dflt"},
      {R"("3rd_party")", "dflt"},
      {"\"" + repeat("a", 31) + "\"", "dflt"},
      {"\"" + repeat("a", 30) + "\"", repeat("a", 30)},
      {"12", "dflt"},
      {"null", "dflt"},
      {R"("Café Orders")", "caf__orders"},
      {R"("___")", "dflt"},
      {R"("x'; DROP TABLE t; --")", "x___drop_table_t"},
      {"\"\\u212aelvin\"", "kelvin"},  // the Kelvin sign lower-cases to an ASCII k
  };
  for (const Case& c : cases) {
    const JsonValue v = json(c.value);
    EXPECT_EQ(slugify(&v, "dflt"), c.want) << c.value;
  }
  EXPECT_EQ(slugify(nullptr, "dflt"), "dflt");
}

TEST(BusinessCatalogue, BuiltInDesignsAlternateByParity) {
  // Odd numbers give the bike repairs and even ones the clinics. The number also forms the prefix,
  // so 7 gives "s7_" for tables, while the stream name joins it with a hyphen.
  const Business bike = business_schema_text(7);
  EXPECT_EQ(bike.name, "Peak Street Bike Repairs");
  EXPECT_EQ(bike.prefix, "s7_");
  EXPECT_EQ(bike.record_table(), "s7_repair_jobs");
  EXPECT_EQ(bike.stream_name(), "s7-events");
  // Statuses come out in alphabetical order, whatever order a design gives them in.
  EXPECT_EQ(bike.statuses, (Texts{"collected", "diagnosed", "ready", "received", "repairing"}));
  EXPECT_EQ(bike.tenants, (Texts{"central", "harbour"}));
  EXPECT_EQ(bike.cities.size(), 3u);
  // Four phrases are fewer than the minimum of five: the defaults serve.
  EXPECT_EQ(bike.phrases, (Texts{"Asked for delivery before the weekend.", "Second visit this month.",
                                 "Paid in advance."}));
  EXPECT_EQ(bike.min_price, 4);
  EXPECT_EQ(bike.max_price, 220);

  const Business vet = business_schema_text(8);
  EXPECT_EQ(vet.name, "Lakeside Veterinary Clinics");
  EXPECT_EQ(vet.prefix, "s8_");
  EXPECT_EQ(vet.statuses, (Texts{"billed", "booked", "cancelled", "checked_in", "treated"}));
  EXPECT_EQ(vet.parent_table(), "s8_pet_owners");
  EXPECT_EQ(vet.label_column, "full_name");
  EXPECT_EQ(vet.item_column, "treatment");
  EXPECT_EQ(vet.names.size(), 7u);
  // The default list has three phrases, so a size of five shows that the design's own list met the
  // minimum and was kept.
  EXPECT_EQ(vet.phrases.size(), 5u);

  EXPECT_EQ(business_schema_text(1).name, business_schema_text(3).name);
  EXPECT_NE(business_schema_text(1).name, business_schema_text(2).name);
}

TEST(BusinessCatalogue, OddDesignsAreNormalised) {
  // Each field here breaks a different rule, and one bad field must not cost the others: the
  // design is repaired field by field, not refused as a whole.
  const Business odd = business_catalogue(3, json(R"({
    "business": "  Spaced  ",
    "tenants": ["A", "B", "C", "D", "E", "F"],
    "parent": {"table": "Orders", "label_column": "Select"},
    "record": {"table": "orders", "statuses": ["Done", "open", "DONE", "new"], "amount_column": 5},
    "line": {"table": "ORDERS", "min_price": 0, "max_price": 1000000},
    "names": "not a list"
  })"));
  // The business name is kept with its spaces, unlike the entries of the text lists.
  EXPECT_EQ(odd.name, "  Spaced  ");
  // Tenants become identifiers and stop at five, so "F" is lost.
  EXPECT_EQ(odd.tenants, (Texts{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(odd.parent, "orders");  // "order" is reserved, "orders" is not
  EXPECT_EQ(odd.record, "records");  // its own fallback is taken by the parent
  // "ORDERS" clashes with the parent only once lower-cased, so names must be compared after they
  // are made identifiers.
  EXPECT_EQ(odd.line, "lines");
  EXPECT_EQ(odd.label_column, "name");
  // "Done" and "DONE" become one status, and the rest is sorted.
  EXPECT_EQ(odd.statuses, (Texts{"done", "new", "open"}));
  EXPECT_EQ(odd.amount_column, "amount");
  EXPECT_EQ(odd.min_price, 5);
  // A maximum out of range is replaced by one that follows the minimum: 200 for a minimum of 5
  // here, and 400 for a minimum of 10 in the next design.
  EXPECT_EQ(odd.max_price, 200);
  EXPECT_EQ(odd.names.size(), 5u);
  EXPECT_EQ(odd.items, (Texts{"standard", "express", "bundle", "service"}));

  // With "visits" taken by the parent, the record can use its first fallback, "orders", which was
  // not free above. One tenant is too few, so the three defaults serve, and a maximum equal to the
  // minimum does not count as a range.
  const Business clash = business_catalogue(1, json(R"({
    "parent": {"table": "visits"}, "record": {"table": "Visits"},
    "tenants": ["solo"], "line": {"table": "visits", "min_price": 10, "max_price": 10}
  })"));
  EXPECT_EQ(clash.parent, "visits");
  EXPECT_EQ(clash.record, "orders");
  EXPECT_EQ(clash.line, "lines");
  EXPECT_EQ(clash.tenants, (Texts{"north", "south", "east"}));
  EXPECT_EQ(clash.max_price, 400);

  // A negative price, one that is too large and a number written as a string all give the default
  // minimum of 5.
  for (std::string_view price : {R"(-3)", R"(100000)", R"("12")"}) {
    const Business b = business_catalogue(2, json(std::string(R"({"line": {"min_price": )") + std::string(price) + "}}"));
    EXPECT_EQ(b.min_price, 5) << price;
  }
  // A document that is not even an object still gives a complete business.
  const Business defaults = business_catalogue(4, json("[1, 2]"));
  EXPECT_EQ(defaults.name, "A business");
  EXPECT_EQ(defaults.record_table(), "s4_orders");
  EXPECT_EQ(defaults.statuses, (Texts{"cancelled", "done", "in_progress", "open"}));
  EXPECT_EQ(defaults.name, business_catalogue(4, json(R"({"business": 9})")).name);
  // The name is cut at 80 characters, not bytes: 80 "ü" take 160 bytes.
  EXPECT_EQ(business_catalogue(5, json("{\"business\": \"" + repeat("ü", 90) + "\"}")).name, repeat("ü", 80));
}

TEST(BusinessCatalogue, LiteralsDoubleQuotes) {
  EXPECT_EQ(sql_literal("O'Brien's"), "'O''Brien''s'");
  EXPECT_EQ(sql_literal(""), "''");
}

TEST(LoadTestValues, MoneyTuplesAndNumberPairs) {
  std::vector<std::string> out;
  // The last two figures are cents. -5 must give "-0.05", where the sign would be lost if it were
  // taken from the whole part, which is 0. The tuples are numbered 1 and 2, on from the 0 passed
  // in, and are appended to the output, so an empty batch leaves it alone.
  const MoneyRow rows[] = {{1, 2, 3, 1234, -5}, {0, 0, 0, 0, -9223372036854775807}};
  money_row_tuples("x", 7, 0, rows, out);
  EXPECT_EQ(out, (Texts{"(x, 7, 1, 1, 2, 3, 12.34, -0.05)", "(x, 7, 2, 0, 0, 0, 0.00, -92233720368547758.07)"}));
  money_row_tuples("x", 7, 0, {}, out);
  EXPECT_EQ(out.size(), 2u);
  // The smallest 64-bit integer has no positive counterpart in its type, so plain negation would
  // overflow.
  EXPECT_EQ(cents_text(std::numeric_limits<std::int64_t>::min()), "-92233720368547758.08");

  // Strings round half away from zero ("2.5" gives 3), whereas the number 3.9 is truncated to 3.
  // Values beyond the 64-bit range stop at its ends, and what is not a number counts as 0.
  const JsonValue values = json(R"(["2.5", "-2.5", "abc", true, 1e300, -1e300, 18446744073709551615, -7, 3.9, "1e-400"])");
  const auto pairs = json_number_pairs(values.as_array(), 2);
  const std::vector<std::pair<std::int64_t, std::int64_t>> want = {
      {3, -3}, {0, 0}, {9223372036854775807, std::numeric_limits<std::int64_t>::min()},
      {9223372036854775807, -7}, {3, 0}};
  EXPECT_EQ(pairs, want);
  // In steps of three, the tenth value stands alone in the last step; it still gives a pair, with
  // 0 for the missing half.
  EXPECT_EQ(json_number_pairs(values.as_array(), 3).back(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_TRUE(json_number_pairs(values.as_array(), 0).empty());

  const std::vector<int> items = {4, 5, 6};
  EXPECT_TRUE(pick_random_items<int>(items, 0).empty());
  // Fifty picks from three items are possible only because an item may be picked again.
  const auto picked = pick_random_items<int>(items, 50);
  EXPECT_EQ(picked.size(), 50u);
  for (int p : picked) EXPECT_TRUE(p >= 4 && p <= 6);
}

TEST(BusinessCatalogue, LinePricesAndAnswerValues) {
  Business b = business_schema_text(2);  // prices 8 to 450
  // The second argument is a position in thousandths of the price range, so 0 gives the minimum
  // and 999 stays just under the maximum.
  EXPECT_EQ(line_price(b, 0), 8);
  EXPECT_DOUBLE_EQ(line_price(b, 999), 449.56);  // 8 + 0.999 × 442 = 449.558
  // 0.125 is exact in binary, so this is a true half cent and the expected 0.13 does not hang on a
  // representation error.
  b.min_price = 0.125;
  b.max_price = 5;
  EXPECT_DOUBLE_EQ(line_price(b, 0), 0.13);  // half a cent rounds away from zero

  // Only an integer in the first cell of the first row counts; "7" as a string and 1.5 are
  // refused, not converted.
  EXPECT_EQ(first_int(json(R"({"rows": [[42, "x"]]})")), 42);
  EXPECT_EQ(first_int(json(R"({"rows": [[-3]]})")), -3);
  for (std::string_view a : {R"({"rows": []})", R"({"rows": [["7"]]})", R"({"rows": [[1.5]]})", R"({"rows": 1})", "null"})
    EXPECT_FALSE(first_int(json(a)).has_value()) << a;
  // Amounts may come as numbers or as numeric strings, but "1e400" is too large for a double and
  // gives nothing rather than infinity.
  const JsonValue amounts = json(R"([12.5, "12.50", "x", null, "1e400"])");
  EXPECT_EQ(number_of(&amounts.as_array()[0]), 12.5);
  EXPECT_EQ(number_of(&amounts.as_array()[1]), 12.5);
  EXPECT_FALSE(number_of(&amounts.as_array()[2]).has_value());
  EXPECT_FALSE(number_of(&amounts.as_array()[3]).has_value());
  EXPECT_FALSE(number_of(&amounts.as_array()[4]).has_value());
}

TEST(BusinessCatalogue, DesignPromptAndSectors) {
  const std::string prompt = design_prompt();
  // Nine line breaks with none at the end make ten lines.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 9);
  EXPECT_NE(prompt.back(), '\n');
  EXPECT_TRUE(prompt.starts_with("Invent a realistic, specific business (not a coffee shop)"));
  const std::string second = prompt.substr(prompt.find('\n') + 1, prompt.find('\n', prompt.find('\n') + 1) - prompt.find('\n') - 1);
  EXPECT_TRUE(second.starts_with("{\"business\":\"")) << second;
  EXPECT_TRUE(second.ends_with(R"(,"tenants":["guwahati","shillong","tezpur"],)")) << second;
  EXPECT_TRUE(prompt.ends_with("The example only shows the shape: never reuse its business, tables or words."));
  // The example must itself be a design the reader takes whole once its lines are joined.
  const std::size_t from = prompt.find('\n') + 1, to = prompt.find("\nUse snake_case");
  // The table and statuses asserted below differ from the fallbacks, so they can only come from
  // the example itself. Its line breaks need no removal, being plain white space to the JSON
  // parser.
  const Business example = business_catalogue(1, json(prompt.substr(from, to - from)));
  EXPECT_EQ(example.record, "consignments");
  EXPECT_EQ(example.statuses, (Texts{"booked", "cancelled", "delivered", "in_transit", "picked_up"}));
  // The sectors repeat after forty, so 40 wraps round to the first.
  EXPECT_EQ(design_sector(0), "veterinary clinics");
  EXPECT_EQ(design_sector(39), "mountain trekking agency");
  EXPECT_EQ(design_sector(40), "veterinary clinics");
}

}  // namespace
