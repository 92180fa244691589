#pragma once

// SQL text to parsed statements and expressions, with the parser's failures as SQL errors.
// Reading text runs nothing, so the layers below the statement entry may read stored texts
// (defaults, checks) without reaching the executors.

#include <string_view>
#include <vector>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"
#include "tarvik-sql/parser.hpp"

namespace tarvik::core {

// Every statement of the text, in order; parse failures are 42601.
SqlResult<std::vector<ParsedStatement>> parse_sql_statements(std::string_view text);
// The same as the one immutable list the statement cache keeps, when it keeps the text.
SqlResult<SharedStatements> parse_sql_statements_shared(std::string_view text);
// Parser failures: 42601, "syntax error: {}" (scanner failures keep their own text).
SqlError parser_error_to_sql_error(const sql::ParseError& e);
// One SQL expression (stored defaults, checks, policies); a syntax error is 42601.
SqlResult<sql::Expr> parse_expr_text(std::string_view text);
// The parsed tree of a standard statement (never null for is_standard() statements).
const sql::Statement* statement_tree(const ParsedStatement& st);

}  // namespace tarvik::core
