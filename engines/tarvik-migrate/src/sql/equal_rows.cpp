/*
 * Keeps a running tally for each distinct keyless row of a batch, so that a delete learns how many
 * copies exist at its point in the batch. Calls must follow the order of the changes, since
 * truncated() discards the tallies made before it.
 */
#include "sql/equal_rows.hpp"

namespace tarvik::inline migrate {
namespace {

// The row's values with their kinds, each text behind its length: equal rows, equal names.
std::string row_name(const std::vector<Value>& row) {
  std::string out;
  for (const Value& v : row) {
    // A NULL and an empty text both give no characters here; the kind byte keeps them apart.
    const std::string text = v.is_null() ? std::string() : v.to_text();
    out += static_cast<char>(v.kind());
    out += std::to_string(text.size());
    out += ':';
    out += text;
  }
  return out;
}

}  // namespace

void EqualRows::inserted(std::size_t table, const std::vector<Value>& row) { ++rows_[{table, row_name(row)}].moved; }

void EqualRows::truncated(std::size_t table) {
  std::erase_if(rows_, [&](const auto& entry) { return entry.first.first == table; });
  emptied_.insert(table);
}

SourceResult<std::uint64_t> EqualRows::deleting(std::size_t table, const std::vector<Value>& row, const Count& count) {
  Equal& equal = rows_[{table, row_name(row)}];
  if (!equal.read) {
    if (emptied_.contains(table)) {
      equal.read = 0;
    } else {
      auto counted = count(row);
      if (!counted) return std::unexpected(counted.error());
      equal.read = *counted;
    }
  }
  // With 2 read and 1 inserted this gives 3, and the next equal delete sees 2.
  const std::int64_t now = static_cast<std::int64_t>(*equal.read) + equal.moved;
  if (now <= 0) return 0;
  --equal.moved;
  return static_cast<std::uint64_t>(now);
}

}  // namespace tarvik::migrate
