#pragma once

// The PostgreSQL listener run in the test process over a fresh data directory, with a tiny
// statement language standing in for SQL so that the session's own rules (transactions, error
// recovery, the extended protocol) are tested apart from the SQL engine. Statements are
// separated by ";", words by blanks, matched without regard to case:
//   SELECT v              one column "?column?": an integer literal as int, $n as the parameter
//   ROWS n                one int column "n" with the rows 1..n
//   PUT k v | GET k       write and read the tree "t" (INSERT 0 1 / SELECT 0 or 1)
//   ADD k                 add 1 to the number under k (UPDATE 1)
//   FAIL code             fails with that SQLSTATE
//   BEGIN, START ..., COMMIT, END, ROLLBACK [TO x], ABORT, SAVEPOINT x, RELEASE x
// Any other first word is a syntax error.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "runtime/runtime.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik_process.hpp"
#include "wire/pg_listener.hpp"

namespace tarvik_test {

class PgTestServer {
 public:
  struct Options {
    std::chrono::steady_clock::duration tx_idle = std::chrono::seconds(60);
    std::shared_ptr<tarvik::server::ProtocolTls> tls;
    bool real_sql = false;  // the SQL statement layer in place of the stand-in language
  };
  PgTestServer() : PgTestServer(Options{}) {}
  explicit PgTestServer(Options options);
  ~PgTestServer();

  unsigned short port() const { return port_; }
  tarvik::Engine& engine() { return *engine_; }
  // The key made with the database "shop", and the server's initial admin key.
  const std::string& shop_secret() const { return shop_secret_; }
  const std::string& admin_secret() const { return admin_secret_; }
  // A libpq connection string for 127.0.0.1 and this port, followed by `extra`.
  std::string conninfo(const std::string& extra) const;
  // How many texts the stand-in language has parsed, in every server of the process.
  static std::size_t stand_in_parses();

 private:
  TempDir dir_;
  std::shared_ptr<tarvik::Engine> engine_;
  std::string admin_secret_, shop_secret_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  tarvik::server::BlockingPool pool_{8};
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

// A blocking socket client for exchanges libpq never sends.
class RawPgClient {
 public:
  explicit RawPgClient(unsigned short port);
  ~RawPgClient();
  void send(const std::string& bytes);
  // Exactly n bytes, or fewer when the connection ends or 5 s pass.
  std::string read_bytes(std::size_t n);
  struct Message {
    char type = 0;
    std::string body;
  };
  // The next message; none when the connection ended (or 5 s passed).
  std::optional<Message> read_message();
  // Messages up to and including the next ReadyForQuery (or the end).
  std::vector<Message> read_until_ready();
  // The type letters of those messages, in order ("12CZ").
  std::string kinds_until_ready();
  // Start-up, password and greeting; true when the greeting ended with ReadyForQuery.
  bool log_in(const std::string& database, const std::string& password);

 private:
  int fd_ = -1;
};

std::string startup_packet(const std::vector<std::pair<std::string, std::string>>& params,
                           std::int32_t code = 196608);
std::string request_packet(std::int32_t code);
std::string typed_message(char type, const std::string& body);
std::string cstr(const std::string& s);
std::string be16(std::int16_t v);
std::string be32(std::int32_t v);
// The message field ('C' code, 'M' message, 'S' severity) of an ErrorResponse body.
std::string error_field(const std::string& body, char field);

}  // namespace tarvik_test
