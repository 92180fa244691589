#pragma once

// Shared pieces of the printer, split over printer_expr.cpp (expressions, queries) and
// printer_statement.cpp (every other statement).

#include <string>

#include "tarvik-sql/printer.hpp"

namespace tarvik::sql::print {

void expr(std::string& out, const Expr& e);
void query(std::string& out, const Query& q);
void statement(std::string& out, const Statement& s);
void type_name(std::string& out, const TypeName& t);
void ident(std::string& out, const Ident& id);
void object_name(std::string& out, const ObjectName& n);
void ident_list(std::string& out, const std::vector<Ident>& ids);  // a, b, c
void expr_list(std::string& out, const std::vector<Expr>& es);     // a, b, c
void order_by_item(std::string& out, const OrderByItem& o);
void order_by_list(std::string& out, const std::vector<OrderByItem>& items);
void select_items(std::string& out, const std::vector<SelectItem>& items);
void table_ref(std::string& out, const TableRef& t);
void with_clause(std::string& out, const WithClause& w);
void string_literal(std::string& out, std::string_view s);

}  // namespace tarvik::sql::print
