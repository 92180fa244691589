#pragma once

// The commerce workload writes and reads values with the shared load-test text helpers.

#include "loadtest/load_text.hpp"

namespace tarvik::server::commerce {
using load_text::sql_literal;
using load_text::sql_ident;
using load_text::percent_encode;
using load_text::object_key;
using load_text::money_text;
using load_text::json_cents;
using load_text::json_i64;
using load_text::json_rows;
using load_text::json_cell;
using load_text::json_row_count;
using load_text::now_unix_ms;
using load_text::hex_of;
}  // namespace tarvik::server::commerce
