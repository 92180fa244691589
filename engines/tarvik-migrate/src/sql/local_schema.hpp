#pragma once

// The local tables of a SQL job: CREATE TABLE from an inspected table (the columns' declared
// types, NOT NULL, defaults, primary key), its unique keys and indexes, and its foreign keys
// through the job's name mapping. Texts that come from the source and end up in a statement
// are names (always quoted) or pass a check of their form first; what fails the check is left
// out and reported as an issue.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-migrate/source_model.hpp"
#include "tarvik-migrate/target_names.hpp"

namespace tarvik::inline migrate {

// "name" with inner double quotes doubled.
std::string quote_ident(std::string_view name);
// The quoted names joined with ", ".
std::string quoted_list(const std::vector<std::string>& names);

// The local type of a target kind, for a column whose declared type text cannot be used.
std::string_view local_type_of(Target t);
// A type text made of a name, an optional (digits, commas) modifier and an optional [].
bool safe_type_text(std::string_view text);
// A literal (number, quoted text with an optional ::type, TRUE, FALSE, NULL) or one of the
// clock and UUID functions.
bool safe_default_text(std::string_view text);

struct LocalTableDdl {
  std::string create;                // CREATE TABLE IF NOT EXISTS ...
  std::vector<std::string> indexes;  // CREATE [UNIQUE] INDEX IF NOT EXISTS ...
  std::vector<Issue> issues;         // what was left out
};
LocalTableDdl local_table_ddl(const SourceTable& table, const std::string& local);

struct ForeignKeyDdl {
  std::vector<std::string> statements;  // ALTER TABLE ... ADD CONSTRAINT ... FOREIGN KEY
  std::vector<Issue> issues;
};
// Foreign keys to tables the job does not copy are left out with an issue.
ForeignKeyDdl foreign_key_ddl(const SourceTable& table, const std::string& local, const TargetNames& names);

}  // namespace tarvik::migrate
