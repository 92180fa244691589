#include "sql/source_openers.hpp"

namespace tarvik::inline migrate {

SourceResult<std::unique_ptr<SqlSource>> open_postgres_source(std::string_view) {
  return std::unexpected(std::string("this build cannot read postgres sources yet"));
}

}  // namespace tarvik::migrate
