#pragma once

// How a call that matches no function is named in its 42883 error: the name and the argument
// types as the client wrote them, "function f(integer, unknown) does not exist".

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarvik-core/expr/compile.hpp"
#include "tarvik-sql/ast.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::core {

// The type name of an argument that its text alone fixes (a literal, a cast, a typed string);
// none for columns, operators and calls, whose types only the row would tell.
std::optional<std::string> written_argument_type(const sql::Expr& arg);

// "function f(integer, unknown) does not exist". An argument the text does not fix is named by
// its compiled constant (1 + 1 is an integer) or, for a column, by the scope's type of it;
// where any other expression stands, or a column of a type the scope does not know, the list
// is left out ("function f() does not exist") rather than guessed.
values::SqlError undefined_function_error(std::string_view name, std::span<const sql::Expr> args,
                                          std::span<const Expr> compiled, std::span<const ScopeColumn> columns);

}  // namespace tarvik::core
