#pragma once

// What a statement touches, read from its tree alone when it is bound: whether it may change
// data or definitions, the relations it names and whether it can answer rows. Nothing here
// reads the catalog, so the answer holds for as long as the statement's text does.

#include <optional>
#include <string>
#include <vector>

#include "tarvik-storage/statements.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

struct StatementAccess {
  bool writes = false;
  std::vector<std::string> tables;
  bool returns_rows = true;
  // BEGIN, START TRANSACTION and SET TRANSACTION: READ ONLY (true) or READ WRITE (false),
  // the last one named holding.
  std::optional<bool> read_only;
  bool sets_transaction = false;
};

StatementAccess statement_access(const sql::Statement& tree, StatementKind kind);

}  // namespace tarvik::core
