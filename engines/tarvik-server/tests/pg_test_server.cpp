/*
 * Runs a tarvik engine and its PostgreSQL listener inside the test process and gives tests a raw
 * way to talk to it. The constructor builds the engine over a temporary directory, binds a
 * loopback port and hands the accept loop to two threads. Unless real SQL is asked for, statements
 * go to a fake engine, which sorts them into kinds when parsing and splits their text again when
 * executing. The packet builders make the bytes a raw client sends, and its readers cut the
 * replies into messages by their length field.
 */
#include "pg_test_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include "tarvik-core/exec/install.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik_test {

namespace core = tarvik::core;
namespace values = tarvik::values;
namespace server = tarvik::server;

namespace {

std::vector<std::string> words_of(const std::string& s) {
  std::vector<std::string> w;
  std::stringstream ss(s);
  std::string x;
  while (ss >> x) w.push_back(x);
  return w;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Counts parse calls, not statements: "SELECT 1; SELECT 2" adds one. It does not restart with a
// new server, so compare values before and after.
std::atomic<std::size_t> fake_parses{0};

class FakeSql : public tarvik::StatementEngine {
 public:
  // Splits at every ';', so no word can contain one. An unknown first word fails the whole text,
  // and the caller gets none of the statements collected before it.
  std::expected<std::vector<tarvik::ParsedStatement>, values::SqlError> parse_statements(const std::string& sql) override {
    fake_parses.fetch_add(1);
    std::vector<tarvik::ParsedStatement> out;
    std::stringstream ss(sql);
    std::string part;
    while (std::getline(ss, part, ';')) {
      auto w = words_of(part);
      // Blank parts yield no statement, so "SELECT 1;;" gives one and an empty text gives an empty
      // list, not an error.
      if (w.empty()) continue;
      tarvik::ParsedStatement st;
      for (auto& x : w) st.sql += (st.sql.empty() ? "" : " ") + x;
      const std::string op = upper(w[0]);
      using K = tarvik::StatementKind;
      if (op == "SELECT" || op == "ROWS" || op == "GET") {
        st.kind = K::Query;
      } else if (op == "PUT") {
        st.kind = K::Insert;
      } else if (op == "ADD") {
        st.kind = K::Update;
      } else if (op == "FAIL") {
        st.kind = K::Other;
      } else if (op == "BEGIN" || op == "START") {
        st.kind = K::Begin;
      } else if (op == "COMMIT" || op == "END") {
        st.kind = K::Commit;
      } else if (op == "ROLLBACK" || op == "ABORT") {
        st.kind = K::Rollback;
        // ROLLBACK TO x and ROLLBACK TO SAVEPOINT x both name the savepoint last. A plain ROLLBACK
        // has the same kind, and only its unset savepoint tells the two apart.
        if (w.size() >= 3 && upper(w[1]) == "TO") st.savepoint = tarvik::SavepointName{w.back(), false};
      } else if (op == "SAVEPOINT" || op == "RELEASE") {
        st.kind = op == "SAVEPOINT" ? K::Savepoint : K::ReleaseSavepoint;
        st.savepoint = tarvik::SavepointName{w.back(), false};
      } else {
        return std::unexpected(values::SqlError{"42601", "syntax error at or near \"" + w[0] + "\""});
      }
      out.push_back(std::move(st));
    }
    return out;
  }

  // Expects a statement from parse_statements, so w[0] exists. Operands must be present, and
  // numeric where a number is read, because at() and stoll throw instead of returning an SqlError.
  std::expected<tarvik::StatementResult, values::SqlError> execute_statement(core::ExecContext& ctx,
                                                                         const tarvik::ParsedStatement& st) override {
    auto w = words_of(st.sql);
    const std::string op = upper(w[0]);
    tarvik::StatementResult r;
    if (op == "SELECT") {
      r.command = "SELECT";
      const std::string& v = w.at(1);
      if (v[0] == '$') {
        const std::size_t n = std::stoul(v.substr(1));
        // Parameters count from 1 but the vector from 0: with two bound, $2 reads params[1], while
        // $0 and $3 are refused.
        if (n == 0 || n > ctx.params.size()) return std::unexpected(values::SqlError{"42P02", "no parameter " + v});
        const values::Value& p = ctx.params[n - 1];
        r.columns.push_back({"?column?", p.kind() == values::Value::Kind::Int ? "int" : "text"});
        r.rows.push_back({p});
      } else {
        r.columns.push_back({"?column?", "int"});
        r.rows.push_back({values::Value::integer(std::stoll(v))});
      }
    } else if (op == "ROWS") {
      r.command = "SELECT";
      r.columns.push_back({"n", "int"});
      for (long long i = 1; i <= std::stoll(w.at(1)); ++i) r.rows.push_back({values::Value::integer(i)});
    } else if (op == "GET") {
      r.command = "SELECT";
      r.columns.push_back({"v", "text"});
      auto v = ctx.tx.get("t", w.at(1));
      if (!v) return std::unexpected(v.error());
      // The outer result tells failure, the inner one absence: a missing key gives no rows, though
      // the column is still described.
      if (*v) r.rows.push_back({values::Value::text(**v)});
    } else if (op == "PUT") {
      if (auto p = ctx.tx.put("t", w.at(1), w.at(2)); !p) return std::unexpected(p.error());
      r.command = "INSERT";
      r.row_count = 1;
    } else if (op == "ADD") {
      auto v = ctx.tx.get("t", w.at(1));
      if (!v) return std::unexpected(v.error());
      // An absent key counts as 0, so the first ADD stores "1" and a stored "41" becomes "42".
      const long long now = (*v ? std::stoll(**v) : 0) + 1;
      if (auto p = ctx.tx.put("t", w.at(1), std::to_string(now)); !p) return std::unexpected(p.error());
      r.command = "UPDATE";
      r.row_count = 1;
    } else if (op == "FAIL") {
      return std::unexpected(values::SqlError{w.at(1), "asked to fail"});
    } else {
      // Transaction words change nothing here and only echo themselves in upper case, so END
      // answers END, not COMMIT.
      r.command = op;
    }
    // ROWS and GET also set the command to SELECT and are counted here. PUT and ADD keep their own
    // 1, which their empty row list would turn into 0.
    if (r.command == "SELECT") r.row_count = r.rows.size();
    return r;
  }

  std::expected<std::vector<std::string>, values::SqlError> explain_statement(core::ExecContext&,
                                                                            const tarvik::ParsedStatement&) override {
    return std::vector<std::string>{};
  }
  std::expected<tarvik::VerifyReport, values::SqlError> verify_database(core::ExecContext&) override {
    return tarvik::VerifyReport{};
  }
  // Using the core's own runner means that only parsing and execution are faked.
  std::shared_ptr<tarvik::StatementRunner> make_runner() override { return std::make_shared<core::CommitQueue>(); }
};

// Loops because recv may deliver less than asked. The 5 s limit applies to each wait, not to the
// whole read. Timeout, close and error all just end it short, so callers compare the size with n.
std::string read_all_bytes(int fd, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    // Asking only for what is missing leaves the next message in the socket: for n = 5000, after
    // 4096 bytes the next call asks for at most 904.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace

// Any failed step throws. The threads start last, so an earlier throw never destroys a joinable
// std::thread, which would terminate the process.
PgTestServer::PgTestServer(Options options) {
  std::shared_ptr<tarvik::StatementEngine> statements =
      options.real_sql ? core::sql_statement_engine() : std::make_shared<FakeSql>();
  auto made = tarvik::Engine::init(dir_.path(), std::nullopt, std::move(statements));
  if (!made) throw std::runtime_error(made.error().message);
  engine_ = std::shared_ptr<tarvik::Engine>(std::move(made->first));
  admin_secret_ = made->second;
  tarvik::Principal admin;
  admin.admin = true;
  admin.role = "admin";
  auto shop = engine_->create_database(admin, "shop");
  if (!shop) throw std::runtime_error(shop.error().message);
  shop_secret_ = shop->secret;

  // Port 0 lets the system pick a free port, so several servers can run side by side. The number
  // must be read back before the acceptor is moved into the accept loop.
  auto acceptor = server::pg_bind(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  if (!acceptor) throw std::runtime_error(acceptor.error());
  port_ = acceptor->local_endpoint().port();
  auto ctx = std::make_shared<server::PgServerContext>();
  ctx->engine = engine_;
  ctx->pool = &pool_;
  ctx->tx_idle = options.tx_idle;
  ctx->tls = options.tls;
  ctx->process_id = static_cast<std::int32_t>(::getpid());
  boost::asio::co_spawn(io_, server::pg_accept_loop(std::move(*acceptor), ctx), [](std::exception_ptr) {});
  // The guard keeps run() from returning when nothing is pending, so it is set before the threads
  // start.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// stop() makes run() return even while sessions are open, which dropping the guard alone would
// not. The join must come before the members are destroyed, since the threads use them.
PgTestServer::~PgTestServer() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::size_t PgTestServer::stand_in_parses() { return fake_parses.load(); }

std::string PgTestServer::conninfo(const std::string& extra) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " connect_timeout=10 " + extra;
}

std::string be16(std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  return {static_cast<char>(u >> 8), static_cast<char>(u & 0xFF)};
}

// The unsigned cast gives negative values their two's complement bytes: -1 becomes FF FF FF FF,
// and 196608 becomes 00 03 00 00.
std::string be32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 8) & 0xFF),
          static_cast<char>(u & 0xFF)};
}

// The zero byte is added as a counted string, because a "\0" literal would convert to an empty
// one.
std::string cstr(const std::string& s) { return s + std::string(1, '\0'); }

// Has no type letter, unlike later messages. A final zero byte closes the list, so without
// parameters the packet is 4 + 4 + 1 = 9 bytes.
std::string startup_packet(const std::vector<std::pair<std::string, std::string>>& params, std::int32_t code) {
  std::string body = be32(code);
  for (auto& [k, v] : params) body += cstr(k) + cstr(v);
  body.push_back('\0');
  return be32(static_cast<std::int32_t>(body.size() + 4)) + body;
}

std::string request_packet(std::int32_t code) { return be32(8) + be32(code); }

// The length counts its own four bytes but not the type letter: a 3-byte body gives length 7 and 8
// bytes sent.
std::string typed_message(char type, const std::string& body) {
  return std::string(1, type) + be32(static_cast<std::int32_t>(body.size() + 4)) + body;
}

// Steps from field to field, since a plain search for the letter could hit inside a text. An
// absent field and an empty one both return an empty string.
std::string error_field(const std::string& body, char field) {
  std::size_t i = 0;
  while (i < body.size() && body[i] != '\0') {
    const char f = body[i++];
    const std::size_t end = body.find('\0', i);
    if (end == std::string::npos) break;
    if (f == field) return body.substr(i, end - i);
    i = end + 1;
  }
  return {};
}

RawPgClient::RawPgClient(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
}

RawPgClient::~RawPgClient() { ::close(fd_); }

void RawPgClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test process. The caller notices at its next read.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string RawPgClient::read_bytes(std::size_t n) { return read_all_bytes(fd_, n); }

std::optional<RawPgClient::Message> RawPgClient::read_message() {
  const std::string head = read_bytes(5);
  if (head.size() < 5) return std::nullopt;
  // Going through unsigned char stops bytes above 7F from spreading sign bits; 00 00 01 02 gives
  // 258.
  const auto len = static_cast<std::uint32_t>(static_cast<unsigned char>(head[1])) << 24 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(head[2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(head[3])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(head[4]));
  Message m{head[0], read_bytes(len - 4)};
  // A body cut short counts as the end, so no partial message is handed out.
  if (m.body.size() != len - 4) return std::nullopt;
  return m;
}

// The list may end without a 'Z' when the connection closes or times out, so callers that need one
// check the last type.
std::vector<RawPgClient::Message> RawPgClient::read_until_ready() {
  std::vector<Message> out;
  while (auto m = read_message()) {
    out.push_back(*m);
    if (m->type == 'Z') break;
  }
  return out;
}

std::string RawPgClient::kinds_until_ready() {
  std::string kinds;
  for (auto& m : read_until_ready()) kinds.push_back(m.type);
  return kinds;
}

// Any 'R' message is answered with the plain password, whatever method it names.
bool RawPgClient::log_in(const std::string& database, const std::string& password) {
  send(startup_packet({{"user", "tester"}, {"database", database}}));
  auto req = read_message();
  if (!req || req->type != 'R') return false;
  send(typed_message('p', cstr(password)));
  auto greeting = read_until_ready();
  return !greeting.empty() && greeting.back().type == 'Z';
}

}  // namespace tarvik_test
