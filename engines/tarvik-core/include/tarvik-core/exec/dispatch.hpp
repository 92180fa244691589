#pragma once

// Statement entry: SQL text to parsed statements, and one parsed statement run inside its
// context, sent to the executor of its kind.

#include <string>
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

SqlResult<StatementResult> run_parsed_statement(ExecContext& ctx, const ParsedStatement& st);
// A standard statement tree: installs the context's callbacks, runs the executor of the
// statement's kind and fires the AFTER triggers it queued.
SqlResult<StatementResult> run_sql_statement(ExecContext& ctx, const sql::Statement& st);

// Fires the AFTER trigger events queued on the context until none is left.
SqlResult<void> fire_pending_after_triggers(ExecContext& ctx);

// The EXPLAIN lines of the statement inside EXPLAIN, first line first; nothing runs.
SqlResult<std::vector<std::string>> explain_statement_lines(ExecContext& ctx, const sql::Statement& st);

// The parsed tree of a standard statement (never null for is_standard() statements).
const sql::Statement* statement_tree(const ParsedStatement& st);

}  // namespace tarvik::core
