/*
 * Opens a MySQL or MariaDB source and keeps its query connection usable between long pauses.
 * Opening settles the server kind and the replica id, on which the schema and binary log code
 * rely. Methods that query first call keep_session, while know_tables makes sure extra_ is filled
 * before binlog_columns and generated look columns up in it by position.
 */
#include "mysql/mysql_source.hpp"

#include <random>

#include "sql/source_openers.hpp"

namespace tarvik::inline migrate {

SourceResult<std::unique_ptr<MysqlSource>> MysqlSource::open(std::string_view url) {
  auto parsed = parse_mysql_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto conn = MysqlConnection::open(*parsed);
  if (!conn) return std::unexpected(conn.error());
  auto version = conn->query("SELECT VERSION()");
  if (!version) return std::unexpected(parsed->address() + ": " + version.error());
  // The URL is moved here, so the code below reads it through src->url_ and no longer through
  // parsed.
  std::unique_ptr<MysqlSource> src(new MysqlSource(std::move(*parsed), std::move(*conn)));
  src->mariadb_ = !version->empty() && version->front()[0] && version->front()[0]->find("MariaDB") != std::string::npos;
  // The id under which the binary log is read; it must differ from every real replica's,
  // since the server drops an older connection that uses the same id.
  if (src->url_.server_id) {
    src->server_id_ = *src->url_.server_id;
  } else {
    std::random_device rd;
    // Gives an id from 1073741824 to 2147483647, far above the small numbers usually set by hand.
    src->server_id_ = (1u << 30) + rd() % (1u << 30);
  }
  return src;
}

SourceResult<void> MysqlSource::keep_session() {
  // An open snapshot rules out a new connection, which would lose the transaction's view of the
  // data. reopen_ is cleared only after a successful open, so a failed attempt is repeated on the
  // next call.
  if (snapshot_open_ || (!reopen_ && !conn_.ended_while_idle())) return {};
  auto fresh = MysqlConnection::open(url_);
  if (!fresh) return std::unexpected(fresh.error());
  conn_ = std::move(*fresh);
  reopen_ = false;
  return {};
}

SourceResult<std::uint64_t> MysqlSource::count_rows(const std::string& table) {
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  auto rows = conn_.query("SELECT COUNT(*) FROM " + mysql_quote_ident(table));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || !rows->front()[0]) return std::uint64_t{0};
  return std::stoull(*rows->front()[0]);
}

SourceResult<void> MysqlSource::know_tables(const std::vector<SourceTable>& tables) {
  for (const SourceTable& t : tables)
    if (!extra_.contains(t.name)) {
      // One inspection covers the whole database, so the first unknown table is enough. Only its
      // effect on extra_ is wanted; the schema is dropped.
      auto schema = read_schema();
      if (!schema) return std::unexpected(schema.error());
      return {};
    }
  return {};
}

std::vector<BinlogColumn> MysqlSource::binlog_columns(const SourceTable& table) const {
  std::vector<BinlogColumn> out;
  const auto extra = extra_.find(table.name);
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const SourceColumn& c = table.columns[i];
    BinlogColumn b;
    b.name = c.name;
    b.form = mysql_column_form(c.sourceType);
    b.enum_labels = c.values.value_or(std::vector<std::string>{});
    if (extra != extra_.end() && i < extra->second.charsets.size()) b.charset = extra->second.charsets[i];
    out.push_back(std::move(b));
  }
  return out;
}

bool MysqlSource::generated(const std::string& table, std::size_t column) const {
  const auto extra = extra_.find(table);
  // An unknown table or position counts as not generated.
  return extra != extra_.end() && column < extra->second.generated.size() && extra->second.generated[column];
}

SourceResult<std::unique_ptr<SqlSource>> open_mysql_source(std::string_view url) {
  auto src = MysqlSource::open(url);
  if (!src) return std::unexpected(src.error());
  return std::unique_ptr<SqlSource>(std::move(*src));
}

}  // namespace tarvik::migrate
