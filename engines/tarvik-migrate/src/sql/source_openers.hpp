#pragma once

// The openers of each SQL source kind, behind open_sql_source.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

SourceResult<std::unique_ptr<SqlSource>> open_sqlite_source(std::string_view url);
SourceResult<std::unique_ptr<SqlSource>> open_postgres_source(std::string_view url);
SourceResult<std::unique_ptr<SqlSource>> open_mysql_source(std::string_view url);

// The replication slot a PostgreSQL position names, as "the replication slot {} is left at
// the source ...: drop it there with SELECT pg_drop_replication_slot('{}')"; none when the
// position names no slot.
std::optional<std::string> postgres_slot_left_text(std::string_view position);

}  // namespace tarvik::migrate
