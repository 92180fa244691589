#pragma once

// Before a commerce run: its number, the removal of every earlier run's leftovers, the shop's
// schema and its seed rows from a store design (the built-in catalogue or a designed one).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loadtest/commerce/commerce_run.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::server::commerce {

inline constexpr std::string_view run_counter_file = "commerce-run";

// The next run number from the counter file in `dir`, written back through a temporary file
// and a rename before it is used (so that no later run can get it again); temporary files an
// earlier crash left behind are removed. The error when the number cannot be recorded, or
// when the counter is exhausted.
std::expected<std::uint64_t, std::string> next_run_number(const std::filesystem::path& dir);

// "c12_" of "c12_orders"; none for a name without a run prefix ("c" or "s", digits, "_").
std::optional<std::string> split_run_prefix(std::string_view name);

// Removes every earlier run's tables, views, search indexes, streams, buckets and cache keys
// (any run prefix but `keep`). Failures are passed over.
void drop_previous_run(LoadRun& run, LoadClient& client, std::string_view keep);

// The built-in store design.
json::JsonValue seed_catalogue();

// The 60 statements of the schema under a prefix: tables, indexes, then a policy and a grant
// per table. Every name goes in as a quoted identifier.
std::vector<std::string> schema_statements(std::string_view prefix);

// The price in cents of a designed price in a region with factor f; none for a price that is
// not a number, not in (0, 100000), or that rounds below 0.01.
std::optional<std::int64_t> designed_price_cents(const json::JsonValue* price, double factor);

// The regions of a design: slugs, sorted, without duplicates, at most 4; north, south, west
// when fewer than two remain.
std::vector<std::string> design_regions(const json::JsonValue& design);

// Creates and seeds the run's shop.
std::expected<StoreData, std::string> setup_commerce(LoadRun& run, LoadClient& client, std::uint64_t number,
                                                     const json::JsonValue& design);

}  // namespace tarvik::server::commerce
