#pragma once

// SQL text of syntax trees. Keywords are upper case, identifiers are quoted only when they must
// be ("a + 1", "count(*)", "ORDER BY a DESC, b", "LIMIT 10 OFFSET 5", "CREATE TABLE t").
// Printing is stable: parse_statement(to_sql(s)) gives a tree equal to s, whose text is again
// to_sql(s); stored definitions rely on it, since they are kept as text and parsed again.

#include <string>

#include "tarvik-sql/ast.hpp"

namespace tarvik::sql {

std::string to_sql(const Statement& statement);
std::string to_sql(const Query& query);
std::string to_sql(const Expr& expr);
std::string to_sql(const TypeName& type);
std::string to_sql(const Ident& ident);
std::string to_sql(const ObjectName& name);
std::string to_sql(const OrderByItem& item);
std::string to_sql(const SelectItem& item);
std::string to_sql(const TableRef& table);

// A string literal: 'it''s'.
std::string quote_string(std::string_view value);
// An identifier as SQL text: bare when it can be, in double quotes otherwise.
std::string quote_ident(std::string_view value);
// An identifier always in double quotes, inner double quotes doubled: for names that come from
// outside, whatever they look like.
std::string quote_ident_always(std::string_view value);

}  // namespace tarvik::sql
