#include "postgres/postgres_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "tarvik-sql/printer.hpp"

namespace tarvik::inline migrate::pg {
namespace {

// Fixed output forms for every session: the value readers and the change decoder rely on them.
constexpr std::string_view kSessionOptions =
    "-c datestyle=ISO,YMD -c timezone=UTC -c extra_float_digits=3 -c bytea_output=hex -c intervalstyle=postgres"
    " -c lc_monetary=C";

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// The server's own message in a libpq connection failure ("... failed: FATAL:  database "x"
// does not exist"), or none when the failure happened before the server answered.
std::optional<std::string> server_message(const std::string& libpq_text) {
  for (std::string_view tag : {"FATAL:  ", "ERROR:  "}) {
    auto at = libpq_text.find(tag);
    if (at == std::string::npos) continue;
    at += tag.size();
    auto end = libpq_text.find('\n', at);
    return libpq_text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return std::nullopt;
}

// What a network failure of libpq's was, in words of our own: its text names addresses and
// system errors, and a new user needs to tell a refused port from an unknown host.
std::string network_reason(const std::string& libpq_text) {
  const auto has = [&](std::string_view s) { return libpq_text.find(s) != std::string::npos; };
  if (has("could not translate host name") || has("Name or service not known") || has("nodename nor servname"))
    return "the host name is not known";
  if (has("Connection refused")) return "the connection was refused: no server listens on that port";
  if (has("timeout expired")) return "no answer within the connect time-out";
  if (has("No route to host") || has("Network is unreachable")) return "the host cannot be reached";
  if (has("server closed the connection")) return "the server closed the connection before the login";
  if (has("SSL")) return "the TLS handshake failed";
  return "the server could not be reached";
}

std::string result_error(const PGresult* r, PGconn* conn) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) return trim_right(conn ? PQerrorMessage(conn) : "the PostgreSQL source did not answer");
  std::string out = primary;
  if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) out += std::string(" (") + detail + ")";
  if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE)) out += std::string(" [SQLSTATE ") + state + "]";
  return out;
}

// The user information of a source URL ends at its last "@", as for the other sources and
// as the job's masked URL shows it; libpq ends it at the first, which would take the rest of
// a password with an unescaped "@" for the host and quote it in its errors. Every "@" but the
// last one before the path or query is escaped for libpq.
std::string escape_password_ats(std::string_view url) {
  const bool is_url = url.starts_with("postgres://") || url.starts_with("postgresql://");
  if (!is_url) return std::string(url);
  const std::size_t start = url.find("://") + 3;
  const std::size_t end = std::min(url.find('/', start), url.find('?', start));
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto last = authority.rfind('@');
  if (last == std::string_view::npos || authority.find('@') == last) return std::string(url);
  std::string out(url.substr(0, start));
  for (char c : authority.substr(0, last)) out += c == '@' ? std::string("%40") : std::string(1, c);
  out += url.substr(start + last);
  return out;
}

}  // namespace

SourceResult<ConnectInfo> ConnectInfo::parse(std::string_view url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(escape_password_ats(url).c_str(), &err);
  if (!opts) {
    // libpq's message may quote the URL, password and all.
    if (err) PQfreemem(err);
    return std::unexpected(std::string("not a valid PostgreSQL URL: use postgres://user:password@host:port/database"));
  }
  ConnectInfo info;
  bool has_timeout = false, has_app = false;
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string key = o->keyword, val = o->val;
    if (key == "options") {
      options = val;
      continue;
    }
    if (key == "replication" || key == "client_encoding") continue;
    if (key == "dbname") info.database_ = val;
    if (key == "user") info.user_ = val;
    if (key == "connect_timeout") has_timeout = true;
    if (key == "application_name") has_app = true;
    info.keywords_.emplace_back(std::move(key), std::move(val));
  }
  PQconninfoFree(opts);
  if (!has_timeout) {
    // The login waits no longer than an answer would (libpq takes no less than 2 s).
    const auto read = std::chrono::duration_cast<std::chrono::seconds>(source_read_timeout()).count();
    info.keywords_.emplace_back("connect_timeout", std::to_string(std::clamp<std::int64_t>(read, 2, 10)));
  }
  if (!has_app) info.keywords_.emplace_back("application_name", "tarvik-migrate");
  info.keywords_.emplace_back("client_encoding", "UTF8");
  info.keywords_.emplace_back("options", options.empty() ? std::string(kSessionOptions)
                                                         : options + " " + std::string(kSessionOptions));
  return info;
}

SourceResult<Connection> Connection::open(const ConnectInfo& info, bool replication) {
  std::vector<const char*> keys, vals;
  for (const auto& [k, v] : info.keywords_) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  if (replication) {
    keys.push_back("replication");
    vals.push_back("database");
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  Connection c;
  // The login is driven here rather than by PQconnectdbParams, which would wait out its
  // connect time-out even when the job is cancelled meanwhile.
  c.conn_.reset(PQconnectStartParams(keys.data(), vals.data(), 0));
  if (!c.conn_) return std::unexpected(std::string("cannot connect to the PostgreSQL source: out of memory"));
  std::int64_t timeout_s = 10;
  for (const auto& [k, v] : info.keywords_)
    if (k == "connect_timeout") timeout_s = std::clamp<std::int64_t>(std::atoll(v.c_str()), 2, 3600);
  const auto where_text = [&] {
    const char* host = PQhost(c.conn_.get());
    const char* port = PQport(c.conn_.get());
    return std::string(host && *host ? host : "localhost") + ":" + (port && *port ? port : "5432");
  };
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  int socket = -1;
  auto deadline = std::chrono::steady_clock::now();
  // A login begun after the job's cancel is its clean-up's (a replication slot to drop, a
  // fence to lift): the cancel does not end it, but it waits no longer than an answer may.
  const bool clean_up = source_io_cancelled();
  const auto attempt_limit = [&] {
    const auto limit = std::chrono::milliseconds(std::chrono::seconds(timeout_s));
    return clean_up ? std::min(limit, source_read_timeout()) : limit;
  }();
  while (PQstatus(c.conn_.get()) != CONNECTION_BAD && polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
    if (clean_up ? source_io_stopped() : source_io_cancelled())
      return std::unexpected("cannot connect to the PostgreSQL source at " + where_text() + ": the wait was cancelled");
    const int now_socket = PQsocket(c.conn_.get());
    if (now_socket < 0) {
      polled = PQconnectPoll(c.conn_.get());
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now_socket != socket) {  // each address tried has the whole time-out
      socket = now_socket;
      deadline = now + attempt_limit;
    }
    const SocketWait w = wait_source_socket(
        socket, static_cast<short>(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT), deadline, !clean_up);
    if (w.outcome == SocketWait::Outcome::Cancelled)
      return std::unexpected("cannot connect to the PostgreSQL source at " + where_text() + ": the wait was cancelled");
    if (w.outcome == SocketWait::Outcome::TimedOut)
      return std::unexpected("cannot connect to the PostgreSQL source at " + where_text() +
                             ": no answer within the connect time-out");
    if (w.outcome == SocketWait::Outcome::Failed) break;
    polled = PQconnectPoll(c.conn_.get());
  }
  if (PQstatus(c.conn_.get()) != CONNECTION_OK) {
    // A network failure names addresses and system errors: only the address is told, and
    // what the server said when it did answer (a refused login, a missing database).
    const char* host = PQhost(c.conn_.get());
    const char* port = PQport(c.conn_.get());
    std::string where = std::string(host && *host ? host : "localhost") + ":" + (port && *port ? port : "5432");
    std::string text = "cannot connect to the PostgreSQL source at " + where;
    const std::string libpq_text = PQerrorMessage(c.conn_.get());
    if (auto said = server_message(libpq_text))
      text += ": " + *said;
    else
      text += ": " + network_reason(libpq_text);
    return std::unexpected(text);
  }
  c.watch_ = WatchedSocket(PQsocket(c.conn_.get()));
  return c;
}

SourceResult<Result> Connection::exec(const std::string& sql, const Params& params,
                                     std::optional<std::chrono::milliseconds> limit) {
  if (!conn_) return std::unexpected(std::string("the session with the PostgreSQL source is closed"));
  PGconn* c = conn_.get();
  int sent = 0;
  if (params.empty()) {
    sent = PQsendQuery(c, sql.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    sent = PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  }
  if (!sent) return std::unexpected(error_text());
  // The statement's results are awaited with a bound: libpq itself would wait for good on a
  // source that took the connection and then stopped answering.
  const auto wait = limit.value_or(source_read_timeout());
  const auto timed_out = [&]() -> SourceResult<Result> {
    close();
    return std::unexpected("the PostgreSQL source did not answer within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
  };
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (int flushed = PQflush(c); flushed != 0; flushed = PQflush(c)) {
    if (flushed < 0) return std::unexpected(error_text());
    pollfd p{PQsocket(c), POLLOUT | POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return timed_out();
    if ((p.revents & POLLIN) && !PQconsumeInput(c)) return std::unexpected(error_text());
  }
  Result r;
  for (;;) {
    while (PQisBusy(c)) {
      pollfd p{PQsocket(c), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return timed_out();
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready == 0) return timed_out();
      if (ready < 0 && errno != EINTR) return std::unexpected(std::string("waiting for the PostgreSQL source failed"));
      if (ready > 0) {
        if (!PQconsumeInput(c)) break;  // the session is gone: PQgetResult tells why
        deadline = std::chrono::steady_clock::now() + wait;  // the source is answering
      }
    }
    Result next(PQgetResult(c));
    if (!next) break;
    const auto st = PQresultStatus(next.get());
    // Like PQexec: the last result counts, and a copy state ends the wait.
    r = std::move(next);
    if (st == PGRES_COPY_BOTH || st == PGRES_COPY_IN || st == PGRES_COPY_OUT || lost()) break;
  }
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_COPY_BOTH) return r;
  return std::unexpected(result_error(r.get(), conn_.get()));
}

bool Connection::ended_while_idle() {
  if (lost()) return true;
  pollfd p{PQsocket(conn_.get()), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (!PQconsumeInput(conn_.get()) || lost()) return true;
  return !exec("SELECT 1").has_value();
}

SourceResult<std::optional<std::string>> Connection::scalar(const std::string& sql, const Params& params) {
  auto r = exec(sql, params);
  if (!r) return std::unexpected(r.error());
  if (PQntuples(r->get()) < 1 || PQnfields(r->get()) < 1) return std::unexpected("no row from: " + sql);
  return cell(r->get(), 0, 0);
}

std::string Connection::error_text() const { return trim_right(conn_ ? PQerrorMessage(conn_.get()) : "not connected"); }

std::optional<std::string> cell(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

std::string cell_text(const PGresult* r, int row, int col) { return cell(r, row, col).value_or(std::string()); }

std::string quote_ident(std::string_view name) { return sql::quote_ident_always(name); }

std::string quote_qualified(std::string_view schema, std::string_view name) {
  return quote_ident(schema) + "." + quote_ident(name);
}

}  // namespace tarvik::migrate::pg
