#pragma once

// How a source table is named in the local database, and the tables a SQL job moves.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/source_model.hpp"

namespace tarvik::inline migrate {

// The prefix, then the source name with every "." as "_" (sales.orders: sales_orders).
std::string target_table_name(std::string_view prefix, std::string_view source_name);

// The local name of any source table: the one recorded for a table the job copies (the first
// pair of that source name), else the prefix rule.
class TargetNames {
 public:
  TargetNames(std::vector<std::pair<std::string, std::string>> pairs, std::string prefix)
      : pairs_(std::move(pairs)), prefix_(std::move(prefix)) {}
  std::string operator()(std::string_view source_name) const;
  // Whether the job copies the table.
  bool copies(std::string_view source_name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::string prefix_;
};

// The name mapping over a job's tables (source name, local name) in table order.
TargetNames target_name_of(const std::vector<TableProgress>& tables, std::string prefix);

// One fresh progress record per inspected table the job moves: all of them when `only` is
// empty, else those named in it, in the source's order.
std::vector<TableProgress> target_tables(const std::vector<SourceTable>& tables, const std::vector<std::string>& only,
                                         std::string_view prefix);

}  // namespace tarvik::migrate
