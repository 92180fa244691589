// The sequences behind a PostgreSQL source's serial and identity columns.

#include <cstdlib>

#include "postgres/postgres_source.hpp"

namespace tarvik::inline migrate::pg {
namespace {

// The sequence a column owns (serial, identity): the last value it gave out, or one step
// before its start while it has given none.
constexpr const char* kSequence = R"(
SELECT coalesce(pg_sequence_last_value(s.seqrelid), s.seqstart - s.seqincrement)
  FROM pg_sequence s WHERE s.seqrelid = pg_get_serial_sequence($1, $2)::regclass)";

}  // namespace

SourceResult<std::vector<SequenceValue>> PostgresSource::read_sequences(const std::vector<SourceTable>& tables) {
  end_snapshot();
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  if (auto known = know_tables(); !known) return std::unexpected(known.error());
  std::vector<SequenceValue> out;
  for (const auto& t : tables) {
    const TableFacts f = facts_of(t.name);
    for (const auto& c : t.columns) {
      if (!c.serial) continue;
      auto last = conn_.exec(kSequence, {quote_qualified(f.schema, f.relation), c.name});
      if (!last) return std::unexpected(t.name + "." + c.name + ": " + last.error());
      // A default of nextval() on a sequence the column does not own names none.
      if (PQntuples(last->get()) == 0 || !cell(last->get(), 0, 0)) continue;
      out.push_back({t.name, c.name, std::strtoll(cell_text(last->get(), 0, 0).c_str(), nullptr, 10)});
    }
  }
  return out;
}

}  // namespace tarvik::migrate::pg
