#pragma once

// The syntax tree of a PL/pgSQL body. Every expression, condition, query and dynamic command
// stays SQL text (the exact tokens of its span printed back); the interpreter hands those texts
// to the SQL parser when the statement runs. Names are already folded: unquoted words are
// lower-cased, quoted ones kept as written.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::core::plpgsql {

// `name` or `name.field`.
struct PlTarget {
  std::string name;
  std::optional<std::string> field;
};

struct PlInto {
  std::vector<PlTarget> targets;
  bool strict = false;
};

enum class DeclKind : std::uint8_t { Scalar, Record, RowOf, ColumnOf, Alias };

struct PlDecl {
  std::string name;
  DeclKind kind = DeclKind::Scalar;
  DataType type = DataType::Text;  // Scalar
  std::string table;               // RowOf, ColumnOf
  std::string column;              // ColumnOf
  std::string target;              // Alias: a variable name or "$n"
  std::optional<std::string> default_expr;
  bool constant = false;
  bool not_null = false;
};

struct PlRaise {
  std::string level = "exception";
  std::optional<std::string> message;  // the format string's content
  std::vector<std::string> params;
  std::optional<std::string> condition;  // a condition name, or "sqlstate:" + code
  std::vector<std::pair<std::string, std::string>> options;
};

struct PlStmt;
using PlStmts = std::vector<PlStmt>;

struct PlHandler {
  std::vector<std::string> conditions;
  PlStmts stmts;
};

struct PlBlock {
  std::vector<PlDecl> decls;
  PlStmts stmts;
  std::vector<PlHandler> handlers;
  std::optional<std::string> label;
};

enum class LoopKind : std::uint8_t { Loop, While, ForRange, ForQuery, ForExecute };

struct PlStmt {
  enum class Kind : std::uint8_t {
    Assign, If, Case, Loop, Exit, Return, ReturnNext, ReturnQuery, ReturnQueryExecute, Raise,
    Assert, Sql, Execute, GetDiagnostics, Block, Null
  };
  Kind kind = Kind::Null;

  // Assign: target := text. Assert: condition text, message in `extra`. Sql: the statement
  // text. Execute, ReturnQuery, ReturnQueryExecute: the command text. Loop: the While
  // condition, or the query of ForQuery / ForExecute.
  std::string text;
  // Return / ReturnNext: the optional expression. Case: the optional selector. Assert: the
  // optional message. Exit: the optional WHEN condition.
  std::optional<std::string> extra;
  PlTarget target;

  // If: (condition, statements) per branch. Case: (WHEN text, statements) per arm.
  std::vector<std::pair<std::string, PlStmts>> branches;
  std::optional<PlStmts> else_branch;

  // Loop.
  LoopKind loop = LoopKind::Loop;
  PlStmts body;
  std::optional<std::string> label;  // Loop and Exit
  std::vector<std::string> vars;     // ForQuery / ForExecute; ForRange has one
  std::string low, high;
  std::optional<std::string> step;
  bool reverse = false;

  bool is_continue = false;                 // Exit
  std::optional<PlInto> into;               // Sql, Execute
  std::vector<std::string> using_args;      // Execute, ReturnQueryExecute, ForExecute
  std::vector<std::pair<PlTarget, std::string>> items;  // GetDiagnostics: target, item name
  std::shared_ptr<const PlRaise> raise;     // Raise
  std::shared_ptr<const PlBlock> block;     // Block
};

// The body parsed, shared read-only by every caller; the same text parses once per process
// (the cache is emptied whole once it holds more than 512 bodies).
SqlResult<std::shared_ptr<const PlBlock>> parse_plpgsql_body(std::string_view body);

// `low .. high [BY step]` of a FOR source, none when the text holds no top-level "..".
struct RangeSplit {
  std::string low, high;
  std::optional<std::string> step;
};
std::optional<RangeSplit> split_range(std::string_view text);
// Pieces at top-level commas, trimmed; an empty piece counts except the last.
std::vector<std::string> split_top_level_commas(std::string_view text);

}  // namespace tarvik::core::plpgsql
