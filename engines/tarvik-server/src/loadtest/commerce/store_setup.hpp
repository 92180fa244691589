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
#include "loadtest/run_numbering.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::server::commerce {

// Run numbers and the removal of earlier runs are shared with the social workload.
using tarvik::server::drop_previous_run;
using tarvik::server::next_run_number;
using tarvik::server::run_counter_file;
using tarvik::server::split_run_prefix;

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
