#pragma once

// One client connection to a MySQL or MariaDB server, and the prepared statements run on it.
// Values always travel as bound parameters; only quoted identifiers are put into SQL text.

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/mysql_url.hpp"
#include "tarvik-migrate/source_io.hpp"

namespace tarvik::inline migrate {

// A bound parameter.
struct MysqlParam {
  enum class Kind : std::uint8_t { Null, Bool, Int, Double, Text, Blob, Decimal, Date, DateTime };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;  // Text, Blob and Decimal
  MYSQL_TIME time{};  // Date and DateTime

  static MysqlParam null() { return {}; }
  static MysqlParam of_text(std::string s, Kind k = Kind::Text) {
    MysqlParam p;
    p.kind = k;
    p.text = std::move(s);
    return p;
  }
};

// A result row: each column as text (none for NULL). FLOAT and DOUBLE columns come in the
// shortest text that reads back as the same number; binary strings come as their bytes.
using MysqlRow = std::vector<std::optional<std::string>>;

class MysqlConnection {
 public:
  // Connects and sets the session up (utf8mb4, time zone UTC). A failure names the address
  // and adds the server's own message only when the server answered.
  static SourceResult<MysqlConnection> open(const MysqlUrl& url);

  MysqlConnection(MysqlConnection&&) noexcept = default;
  MysqlConnection& operator=(MysqlConnection&& o) noexcept {
    if (this != &o) {
      watch_.reset();
      db_ = std::move(o.db_);
      watch_ = std::move(o.watch_);
    }
    return *this;
  }
  ~MysqlConnection() { watch_.reset(); }

  MYSQL* handle() const { return db_.get(); }
  // The server's or client's text of the last failure.
  std::string error() const;
  unsigned error_code() const;
  // Whether the server closed the connection while it stood idle (wait_timeout, a restart, a
  // KILL). The client learns of that only at the next statement, but an idle connection is
  // sent nothing until the server ends it: something waiting to be read is that end.
  bool ended_while_idle() const;

  SourceResult<void> exec(std::string_view sql);
  // Runs a statement with its parameters; gives the rows of a result (none for a write).
  SourceResult<std::vector<MysqlRow>> query(std::string_view sql, std::span<const MysqlParam> params = {});

 private:
  struct Closer {
    void operator()(MYSQL* m) const { mysql_close(m); }
  };
  explicit MysqlConnection(MYSQL* m) : db_(m) {}
  std::unique_ptr<MYSQL, Closer> db_;
  WatchedSocket watch_;  // dropped before the connection closes its socket
};

// `name` in backquotes, inner backquotes doubled.
std::string mysql_quote_ident(std::string_view name);

// "cannot connect to the MySQL source at {}", with ": {}" and the server's message when it
// answered; a client-side failure (refused, unreachable, unknown host, time-out) says no more.
std::string mysql_connect_error(const MysqlUrl& url, unsigned code, std::string_view message);

}  // namespace tarvik::migrate
