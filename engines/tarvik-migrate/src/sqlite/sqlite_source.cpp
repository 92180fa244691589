#include "sql/source_openers.hpp"

namespace tarvik::inline migrate {

SourceResult<std::unique_ptr<SqlSource>> open_sqlite_source(std::string_view) {
  return std::unexpected(std::string("this build cannot read sqlite sources yet"));
}

}  // namespace tarvik::migrate
