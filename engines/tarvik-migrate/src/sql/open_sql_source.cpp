#include <algorithm>
#include <cctype>

#include "sql/source_openers.hpp"

namespace tarvik::inline migrate {

SourceResult<std::unique_ptr<SqlSource>> open_sql_source(std::string_view url) {
  const auto sep = url.find("://");
  std::string scheme(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "sqlite" || scheme == "file") return open_sqlite_source(url);
  if (scheme == "postgres" || scheme == "postgresql") return open_postgres_source(url);
  if (scheme == "mysql" || scheme == "mariadb") return open_mysql_source(url);
  return std::unexpected("unsupported SQL source \"" + scheme + "\": use sqlite://, postgres:// or mysql://");
}

}  // namespace tarvik::migrate
