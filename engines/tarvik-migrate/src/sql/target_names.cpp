/*
 * Decides the local name for each source table: recorded pairs of source and local names win, and
 * a name built from the prefix is the fallback.
 */
#include "tarvik-migrate/target_names.hpp"

#include <algorithm>

namespace tarvik::inline migrate {

std::string target_table_name(std::string_view prefix, std::string_view source_name) {
  std::string out(prefix);
  // Only dots change: prefix "m_" and source name "public.users" give "m_public_users".
  for (const char c : source_name) out.push_back(c == '.' ? '_' : c);
  return out;
}

// The first pair that matches is used, so a recorded name holds even where the prefix would now
// build another one.
std::string TargetNames::operator()(std::string_view source_name) const {
  for (const auto& [source, local] : pairs_)
    if (source == source_name) return local;
  return target_table_name(prefix_, source_name);
}

bool TargetNames::copies(std::string_view source_name) const {
  return std::ranges::any_of(pairs_, [&](const auto& p) { return p.first == source_name; });
}

TargetNames target_name_of(const std::vector<TableProgress>& tables, std::string prefix) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(tables.size());
  for (const auto& t : tables) pairs.emplace_back(t.name, t.target);
  return TargetNames(std::move(pairs), std::move(prefix));
}

std::vector<TableProgress> target_tables(const std::vector<SourceTable>& tables, const std::vector<std::string>& only,
                                         std::string_view prefix) {
  std::vector<TableProgress> out;
  for (const auto& t : tables) {
    // An empty `only` selects all tables; otherwise names must match exactly, and the source's
    // order is kept.
    if (!only.empty() && std::ranges::find(only, t.name) == only.end()) continue;
    TableProgress p;
    p.name = t.name;
    p.target = target_table_name(prefix, t.name);
    p.rowsEstimated = t.estimatedRows;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tarvik::migrate
