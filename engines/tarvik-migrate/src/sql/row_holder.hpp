#pragma once

// The copy's and the follow's side of values the local kinds cannot hold (held_values.hpp):
// each is replaced by what its column can keep, and named in the job's issues by table,
// column, count and the first such value, so that the job goes on and nothing is lost unseen.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/sql_source.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/principal.hpp"

namespace tarvik::inline migrate {

struct Unheld {
  enum class Fate : std::uint8_t { Null, Rounded, RowLeftOut, Replaced };
  std::string object;    // "table.column"
  std::string declared;  // the local column's type
  Fate fate = Fate::Null;
  std::uint64_t count = 0;
  std::string first;     // the first such source value, cut short
  bool loosened = false;  // the local column's NOT NULL was dropped to take them
};

class RowHolder {
 public:
  RowHolder(Database& target, const Principal& who) : target_(target), who_(who) {}

  // Replaces the unheld values of `rows` (whole rows of `table`, copied into `local`) and
  // leaves out the rows whose key holds one; adds what it met to `found`. A NOT NULL column
  // that is to take a NULL for one loses its NOT NULL first. Gives the error text when that
  // change of the local table failed.
  std::optional<std::string> hold(const SourceTable& table, const std::string& local,
                                  std::vector<std::vector<Value>>& rows, std::vector<Unheld>& found);

 private:
  Database& target_;
  const Principal& who_;
  std::set<std::pair<std::string, std::string>> loosened_;  // (local table, column)
};

// Whether a change's key (a delete's values; for a table without a key, its whole row) holds
// a value the local columns could not hold, so that no local row can be its row.
bool key_unheld(const SourceTable& table, const std::vector<Value>& key);

// Adds what was met to the job's issues: one issue per column and fate, its count growing.
void record_unheld(Job& job, const std::vector<Unheld>& found);

// Whether the job's issues name `object` ("table.column") as a column where the local rows
// hold NULL, a rounded JSON or a text with U+FFFD in place of source values they could not
// hold: there the local value of a row says nothing certain of the source's.
bool stands_in(const Job& job, const std::string& object);

}  // namespace tarvik::migrate
