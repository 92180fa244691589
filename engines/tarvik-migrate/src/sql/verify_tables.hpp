#pragma once

// Verification of a SQL job: for each table, the row counts of both sides and a comparison of
// every row by its digest, matched by primary key (a table without one as a multiset of rows).

#include <map>
#include <string>
#include <vector>

#include "tarvik-storage/principal.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

// At most this many differences of a table are described in its examples.
inline constexpr std::size_t kVerifyExamples = 5;

// How a copied table's columns and the source's now differ, one text each; `compared` is the
// copied table with only the columns both still have alike, and `comparable` is false when
// its rows can no longer be matched (a key column changed; a table without a key lost one).
struct ColumnDifferences {
  std::vector<std::string> found;
  SourceTable compared;
  bool comparable = true;
};
ColumnDifferences column_differences(const SourceTable& copied, const SourceTable& now);

// What a verification made while the source still took writes leaves to look at again once
// it is fenced and caught up: the keys of the rows that differed (and, added by the runner,
// of those changed since), or the whole table.
struct Recheck {
  bool whole = false;
  std::map<std::string, std::vector<Value>> keys;  // by the key's digest
};
// Past this many keys a table is verified whole again.
inline constexpr std::size_t kRecheckKeys = 100000;
// Adds a key to look at again (or marks the table whole past kRecheckKeys).
void add_recheck_key(Recheck& recheck, const std::vector<Value>& key);

// `tables[i]` is copied into `progress[i].target`. The source's schema is read again first:
// a column added, dropped or retyped there counts as a difference of its table. With
// `recheck`, one entry per table says what a fenced verification must look at again.
SourceResult<Verification> verify_tables(SqlSource& source, Database& target, const Principal& who,
                                         const std::vector<SourceTable>& tables,
                                         const std::vector<TableProgress>& progress,
                                         std::vector<Recheck>* recheck = nullptr);

// The verification of `first` brought up to date: each table's rows of `recheck[i].keys` are
// compared again and its rows counted again, or the whole table is compared again when so
// marked (or when the source cannot read rows by key). Every other row was equal in `first`
// and has not changed on either side since.
SourceResult<Verification> recheck_tables(SqlSource& source, Database& target, const Principal& who,
                                          const std::vector<SourceTable>& tables,
                                          const std::vector<TableProgress>& progress, const Verification& first,
                                          const std::vector<Recheck>& recheck);

}  // namespace tarvik::migrate
