#pragma once

// The parts of a "mysql://" or "mariadb://" source URL:
//   mysql://user:password@host:port/database?server_id=N
// User and password are percent-decoded, so a password may hold "@", ":" or "/".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

struct MysqlUrl {
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 3306;
  std::string database;
  std::optional<std::uint32_t> server_id;  // the replica id to read the binary log under

  // "host:port", the label of every connection text.
  std::string address() const;
};

// Errors never repeat the URL, so a password cannot leak through them.
SourceResult<MysqlUrl> parse_mysql_url(std::string_view url);

}  // namespace tarvik::migrate
