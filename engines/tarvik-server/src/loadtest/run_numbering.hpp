#pragma once

// Every commerce or social run works under a fresh name prefix ("c12_", "s7_") taken from one
// counter shared by both workloads; before a set-up creates anything, the leftovers of every
// earlier run of either workload are removed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::server {

class LoadClient;
class LoadRun;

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

}  // namespace tarvik::server
