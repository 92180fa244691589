#pragma once

// One libpq connection to a PostgreSQL source, its results and the texts of its failures.
// Every statement that carries outside values passes them as parameters.

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-migrate/source_io.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate::pg {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// A statement's parameters as texts; none is SQL NULL.
using Params = std::vector<std::optional<std::string>>;

// The connection settings a source URL gives, parsed once; the password stays in here and
// never reaches a message.
class ConnectInfo {
 public:
  // A URL that libpq does not read gives a text that does not repeat it.
  static SourceResult<ConnectInfo> parse(std::string_view url);

  const std::string& database() const { return database_; }
  const std::string& user() const { return user_; }

 private:
  friend class Connection;
  std::vector<std::pair<std::string, std::string>> keywords_;
  std::string database_;
  std::string user_;
};

class Connection {
 public:
  // Opens a session with fixed output settings (ISO dates in UTC, exact floats, hex bytea).
  // `replication` opens a logical replication session on the same database.
  static SourceResult<Connection> open(const ConnectInfo& info, bool replication = false);

  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      close();
      conn_ = std::move(o.conn_);
      watch_ = std::move(o.watch_);
    }
    return *this;
  }
  ~Connection() { close(); }

  PGconn* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  // Whether the session is gone (the server ended it, or it was closed).
  bool lost() const { return !conn_ || PQstatus(conn_.get()) == CONNECTION_BAD; }
  // Whether the server ended the session while it stood idle. libpq learns of that only at
  // the next statement; an idle session is sent nothing unasked but rarely a notice, so only
  // a session with something waiting to be read is asked.
  bool ended_while_idle();
  void close() {
    watch_.reset();
    conn_.reset();
  }

  // Runs a statement and gives its result when it returned rows or completed. A source that
  // sends nothing for `limit` (none: the source read time-out) fails it, and the session is
  // closed, since its state is not known.
  SourceResult<Result> exec(const std::string& sql, const Params& params = {},
                            std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // The first column of the first row, or an error when there is no row.
  SourceResult<std::optional<std::string>> scalar(const std::string& sql, const Params& params = {});

  // The text of the connection's last failure: the server's message when it sent one.
  std::string error_text() const;

 private:
  std::unique_ptr<PGconn, ConnFree> conn_;
  WatchedSocket watch_;  // dropped before the session closes its socket
};

// The value of a result cell, none for NULL.
std::optional<std::string> cell(const PGresult* r, int row, int col);
std::string cell_text(const PGresult* r, int row, int col);

// "name" quoted as a PostgreSQL identifier, and "schema"."name".
std::string quote_ident(std::string_view name);
std::string quote_qualified(std::string_view schema, std::string_view name);

}  // namespace tarvik::migrate::pg
