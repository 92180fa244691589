/*
 * Holds the SQL for one table with a row per job, from making it to dropping it.
 * make_followed_positions has to succeed before the recording statement can run. That statement is
 * handed back unexecuted, so that the caller can place it in the transaction of its rows, while
 * the other functions run theirs at once.
 */
#include "sql/followed_position.hpp"

#include "sql/local_schema.hpp"

namespace tarvik::inline migrate {

std::optional<std::string> make_followed_positions(Database& db, const Principal& who) {
  auto made = db.run_sql(who, "CREATE TABLE IF NOT EXISTS " + quote_ident(kFollowedPositions) +
                                  " (job text PRIMARY KEY, position text NOT NULL)");
  if (!made) return made.error().message;
  return std::nullopt;
}

StatementInput followed_position_statement(const std::string& job, const std::string& position) {
  return {"INSERT INTO " + quote_ident(kFollowedPositions) +
              " (job, position) VALUES ($1, $2) ON CONFLICT (job) DO UPDATE SET position = excluded.position",
          {Value::text(job), Value::text(position)}};
}

std::optional<std::string> read_followed_position(Database& db, const Principal& who, const std::string& job) {
  auto r = db.run_sql(who, "SELECT position FROM " + quote_ident(kFollowedPositions) + " WHERE job = $1", {Value::text(job)});
  // A failed query and a missing row give the same answer, so the caller cannot tell them apart.
  if (!r || r->rows.empty() || r->rows[0].empty() || r->rows[0][0].kind() != Value::Kind::Text) return std::nullopt;
  return r->rows[0][0].to_text();
}

void forget_followed_position(Database& db, const Principal& who, const std::string& job) {
  auto gone = db.run_sql(who, "DELETE FROM " + quote_ident(kFollowedPositions) + " WHERE job = $1", {Value::text(job)});
  if (!gone) return;
  // Other jobs may still keep positions, so the table goes only after a count of exactly 0; a
  // failed count leaves it.
  auto left = db.run_sql(who, "SELECT count(*) FROM " + quote_ident(kFollowedPositions));
  if (left && !left->rows.empty() && !left->rows[0].empty() && left->rows[0][0].kind() == Value::Kind::Int &&
      left->rows[0][0].as_int() == 0)
    (void)db.run_sql(who, "DROP TABLE IF EXISTS " + quote_ident(kFollowedPositions));
}

}  // namespace tarvik::migrate
