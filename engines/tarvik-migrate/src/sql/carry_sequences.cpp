/*
 * Checks each serial column's source sequence against the largest value stored in the local table,
 * and reports where the source stands further on. It only reads from both databases and moves no
 * local sequence. A sequence is matched to its table by name, then to the local table through the
 * same index in `progress`. Failures end up as issues in the result or as a largest value of 0, so
 * the caller gets no separate error.
 */
#include "sql/carry_sequences.hpp"

#include <algorithm>

#include "sql/local_schema.hpp"

namespace tarvik::inline migrate {

CarriedSequences carry_sequences(SqlSource& source, Database& target, const Principal& who,
                                 const std::vector<SourceTable>& tables, const std::vector<TableProgress>& progress) {
  CarriedSequences out;
  if (std::ranges::none_of(tables, [](const SourceTable& t) {
        return std::ranges::any_of(t.columns, [](const SourceColumn& c) { return c.serial; });
      }))
    return out;
  auto values = source.read_sequences(tables);
  if (!values) {
    out.issues.push_back({Level::Warning, "",
                          "the source's sequences could not be read (" + values.error() +
                              "): each serial column goes on after its largest copied value"});
    return out;
  }
  for (const SequenceValue& s : *values) {
    const auto t = std::ranges::find(tables, s.table, &SourceTable::name);
    if (t == tables.end()) continue;
    const auto i = static_cast<std::size_t>(t - tables.begin());
    if (i >= progress.size()) continue;
    const std::string& local = progress[i].target;
    auto largest = target.run_sql(who, "SELECT max(" + quote_ident(s.column) + ") FROM " + quote_ident(local));
    // Stays 0 for an empty table, where max() is NULL, and for a failed query. With `last` 120 and
    // 100 here, the note covers 101 to 120.
    std::int64_t here = 0;
    if (largest && !largest->rows.empty() && !largest->rows[0].empty() && largest->rows[0][0].kind() == Value::Kind::Int)
      here = largest->rows[0][0].as_int();
    ++out.carried;
    // The local serial goes on after the largest key it has stored; values the source handed
    // out past it (rows deleted or never committed there) may be handed out again here.
    if (s.last > here)
      out.issues.push_back({Level::Info, s.table + "." + s.column,
                            "the source's sequence has handed out values up to " + std::to_string(s.last) +
                                "; the local serial goes on after the largest key here (" + std::to_string(here) +
                                "), so the values between may be handed out again"});
  }
  return out;
}

}  // namespace tarvik::migrate
