#include "mysql/mysql_connection.hpp"

#include <errmsg.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

namespace tarvik::inline migrate {
namespace {

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

template <class T>
std::string shortest_text(T v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc{} ? std::string(buf, p) : std::string();
}

std::string stmt_error(MYSQL_STMT* st) { return mysql_stmt_error(st); }

}  // namespace

std::string mysql_quote_ident(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string mysql_connect_error(const MysqlUrl& url, unsigned code, std::string_view message) {
  std::string out = "cannot connect to the MySQL source at " + url.address();
  // Client errors (2000-2999) describe the network path; the server's errors (below 2000,
  // and the 3000s of newer servers) are its own refusal, safe and useful to show.
  const bool client_side = code >= CR_MIN_ERROR && code <= CR_MAX_ERROR;
  if (!client_side && !message.empty()) {
    out += ": ";
    out += message;
    return out;
  }
  // The client's own failures in words of our own, so that a refused port, an unknown host
  // and a silent server each say which they are.
  const auto has = [&](std::string_view s) { return message.find(s) != std::string_view::npos; };
  if (code == CR_UNKNOWN_HOST) return out + ": the host name is not known";
  if (code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR)
    return out + (has("(110)") || has("timed out") ? ": no answer within the connect time-out"
                                                   : ": the connection was refused: no server listens on that port");
  if (code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR)
    return out + ": the server did not answer the login in time, or closed the connection";
  if (code == CR_SSL_CONNECTION_ERROR) return out + ": the TLS handshake failed";
  return out;
}

SourceResult<MysqlConnection> MysqlConnection::open(const MysqlUrl& url) {
  // The library's first initialisation is not thread-safe, and jobs open sources on threads
  // of their own.
  static std::once_flag library;
  std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return std::unexpected(std::string("out of memory for a MySQL connection"));
  MysqlConnection conn(m);
  // A server that takes the connection and then does not answer fails the statement: the
  // library gives up a read or write after this many seconds.
  const unsigned io_timeout = static_cast<unsigned>(std::max<std::int64_t>(
                     1, std::chrono::duration_cast<std::chrono::seconds>(source_read_timeout()).count())),
                 connect_timeout = std::min(10u, io_timeout);
  const unsigned no_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  // The login is driven here, a step at a time, so that a cancel of the job ends it at once
  // rather than after the connect time-out. Later statements block as usual.
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
  MYSQL* connected = nullptr;
  // A login begun after the job's cancel is its clean-up's (the fence to lift): the cancel
  // does not end it; the wait cap of the clean-up bounds it through the time-outs above.
  const bool clean_up = source_io_cancelled();
  int status = mysql_real_connect_start(&connected, m, url.host.c_str(), url.user.c_str(), url.password.c_str(),
                                        url.database.c_str(), url.port, nullptr, CLIENT_FOUND_ROWS);
  while (status != 0) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (status & MYSQL_WAIT_TIMEOUT)
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
    short want = 0;
    if (status & MYSQL_WAIT_READ) want |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) want |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) want |= POLLPRI;
    const SocketWait w = wait_source_socket(static_cast<int>(mysql_get_socket(m)), want, deadline, !clean_up);
    if (w.outcome == SocketWait::Outcome::Cancelled)
      return std::unexpected("cannot connect to the MySQL source at " + url.address() + ": the wait was cancelled");
    // A deadline reached or a failed poll: the library gives up the step as at its own time-out.
    int events = MYSQL_WAIT_TIMEOUT;
    if (w.outcome == SocketWait::Outcome::Ready) {
      events = 0;
      if (w.revents & (POLLIN | POLLHUP | POLLERR)) events |= MYSQL_WAIT_READ;
      if (w.revents & (POLLOUT | POLLHUP | POLLERR)) events |= MYSQL_WAIT_WRITE;
      if (w.revents & POLLPRI) events |= MYSQL_WAIT_EXCEPT;
    }
    status = mysql_real_connect_cont(&connected, m, events);
  }
  if (!connected) return std::unexpected(mysql_connect_error(url, mysql_errno(m), mysql_error(m)));
  conn.watch_ = WatchedSocket(static_cast<int>(mysql_get_socket(m)));
  // Timestamps are read and written in UTC, so TIMESTAMP columns give the same instant
  // whatever the server's zone.
  if (auto r = conn.exec("SET time_zone = '+00:00'"); !r) return std::unexpected(url.address() + ": " + r.error());
  return conn;
}

std::string MysqlConnection::error() const { return mysql_error(db_.get()); }
unsigned MysqlConnection::error_code() const { return mysql_errno(db_.get()); }

bool MysqlConnection::ended_while_idle() const {
  pollfd p{static_cast<int>(mysql_get_socket(db_.get())), POLLIN, 0};
  return p.fd < 0 || ::poll(&p, 1, 0) != 0;
}

SourceResult<void> MysqlConnection::exec(std::string_view sql) {
  if (mysql_real_query(db_.get(), sql.data(), sql.size()) != 0) return std::unexpected(error());
  // Drain any result so the connection is ready for the next statement.
  do {
    if (MYSQL_RES* r = mysql_store_result(db_.get())) mysql_free_result(r);
  } while (mysql_next_result(db_.get()) == 0);
  if (mysql_errno(db_.get()) != 0) return std::unexpected(error());
  return {};
}

SourceResult<std::vector<MysqlRow>> MysqlConnection::query(std::string_view sql, std::span<const MysqlParam> params) {
  std::unique_ptr<MYSQL_STMT, StmtCloser> st(mysql_stmt_init(db_.get()));
  if (!st) return std::unexpected(error());
  if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) return std::unexpected(stmt_error(st.get()));
  if (mysql_stmt_param_count(st.get()) != params.size())
    return std::unexpected("the statement takes " + std::to_string(mysql_stmt_param_count(st.get())) +
                           " parameters, " + std::to_string(params.size()) + " were given");

  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<signed char> tiny(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const MysqlParam& p = params[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (p.kind) {
      case MysqlParam::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case MysqlParam::Kind::Bool:
        tiny[i] = p.integer != 0 ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &tiny[i];
        break;
      case MysqlParam::Kind::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(&p.integer);
        break;
      case MysqlParam::Kind::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&p.real);
        break;
      case MysqlParam::Kind::Text:
      case MysqlParam::Kind::Blob:
      case MysqlParam::Kind::Decimal:
        b.buffer_type = p.kind == MysqlParam::Kind::Text   ? MYSQL_TYPE_STRING
                        : p.kind == MysqlParam::Kind::Blob ? MYSQL_TYPE_BLOB
                                                           : MYSQL_TYPE_NEWDECIMAL;
        b.buffer = const_cast<char*>(p.text.data());
        b.buffer_length = p.text.size();
        lengths[i] = p.text.size();
        b.length = &lengths[i];
        break;
      case MysqlParam::Kind::Date:
      case MysqlParam::Kind::DateTime:
        b.buffer_type = p.kind == MysqlParam::Kind::Date ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
        b.buffer = const_cast<MYSQL_TIME*>(&p.time);
        b.buffer_length = sizeof(MYSQL_TIME);
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) return std::unexpected(stmt_error(st.get()));
  if (mysql_stmt_execute(st.get()) != 0) return std::unexpected(stmt_error(st.get()));

  std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(st.get()));
  if (!meta) return std::vector<MysqlRow>{};
  const my_bool update_max = 1;
  mysql_stmt_attr_set(st.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (mysql_stmt_store_result(st.get()) != 0) return std::unexpected(stmt_error(st.get()));

  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  struct Cell {
    std::vector<char> buf;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    float f = 0;
    double d = 0;
  };
  std::vector<Cell> cells(n);
  std::vector<MYSQL_BIND> out(n);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = out[i];
    std::memset(&b, 0, sizeof b);
    Cell& c = cells[i];
    b.length = &c.length;
    b.is_null = &c.is_null;
    b.error = &c.error;
    if (fields[i].type == MYSQL_TYPE_FLOAT) {
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &c.f;
    } else if (fields[i].type == MYSQL_TYPE_DOUBLE) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
    } else {
      c.buf.resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.buf.data();
      b.buffer_length = c.buf.size();
    }
  }
  if (n > 0 && mysql_stmt_bind_result(st.get(), out.data()) != 0) return std::unexpected(stmt_error(st.get()));

  std::vector<MysqlRow> rows;
  rows.reserve(mysql_stmt_num_rows(st.get()));
  for (;;) {
    const int rc = mysql_stmt_fetch(st.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return std::unexpected(stmt_error(st.get()));
    MysqlRow row(n);
    for (unsigned i = 0; i < n; ++i) {
      Cell& c = cells[i];
      if (c.is_null) continue;
      if (out[i].buffer_type == MYSQL_TYPE_FLOAT) {
        row[i] = shortest_text(c.f);
      } else if (out[i].buffer_type == MYSQL_TYPE_DOUBLE) {
        row[i] = shortest_text(c.d);
      } else if (c.length > c.buf.size()) {
        // Longer than the longest value the server reported: read it whole.
        std::string whole(c.length, '\0');
        MYSQL_BIND one;
        std::memset(&one, 0, sizeof one);
        unsigned long len = 0;
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = whole.data();
        one.buffer_length = whole.size();
        one.length = &len;
        if (mysql_stmt_fetch_column(st.get(), &one, i, 0) != 0) return std::unexpected(stmt_error(st.get()));
        row[i] = std::move(whole);
      } else {
        row[i] = std::string(c.buf.data(), c.length);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tarvik::migrate
