#pragma once

// The openers of each SQL source kind, behind open_sql_source.

#include <memory>
#include <string_view>

#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

SourceResult<std::unique_ptr<SqlSource>> open_sqlite_source(std::string_view url);
SourceResult<std::unique_ptr<SqlSource>> open_postgres_source(std::string_view url);
SourceResult<std::unique_ptr<SqlSource>> open_mysql_source(std::string_view url);

}  // namespace tarvik::migrate
