/*
 * Routes work on a SQL source by its kind: the lower-cased URL scheme picks the opener, and text
 * about a leftover capture comes from PostgreSQL alone. Releasing a capture builds on both, asking
 * first whether anything is left and only then opening the source.
 */
#include <algorithm>
#include <cctype>

#include "sql/source_openers.hpp"

namespace tarvik::inline migrate {

SourceResult<std::unique_ptr<SqlSource>> open_sql_source(std::string_view url) {
  const auto sep = url.find("://");
  // Without "://" the scheme is empty, matches no opener and ends in the error below.
  std::string scheme(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "sqlite" || scheme == "file") return open_sqlite_source(url);
  if (scheme == "postgres" || scheme == "postgresql") return open_postgres_source(url);
  if (scheme == "mysql" || scheme == "mariadb") return open_mysql_source(url);
  return std::unexpected("unsupported SQL source \"" + scheme + "\": use sqlite://, postgres:// or mysql://");
}

std::optional<std::string> capture_left_text(std::string_view kind, std::string_view position) {
  if (kind == "postgres" || kind == "postgresql") return postgres_slot_left_text(position);
  return std::nullopt;
}

std::optional<std::string> release_left_capture(std::string_view url, std::string_view kind, std::string_view position) {
  if (!capture_left_text(kind, position)) return std::nullopt;
  auto source = open_sql_source(url);
  // With the source out of reach nothing can be released, so the caller gets the text on dropping
  // the slot by hand.
  if (!source) return capture_left_text(kind, position);
  (*source)->resume_capture(std::string(position));
  (*source)->release();
  return (*source)->left_at_source();
}

}  // namespace tarvik::migrate
