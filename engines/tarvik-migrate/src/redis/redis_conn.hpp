#pragma once

// The client of a Redis or Valkey source: its URL, one connection (TCP or TLS, with AUTH),
// single commands, pipelines and MULTI/EXEC; and the local cache of the target database
// behind the same command interface, so copy, verification and rollback send the same
// commands to either side and read the same replies back.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis/redis_reply.hpp"
#include "tarvik-cache/store.hpp"

namespace tarvik::inline migrate {

struct RedisUrl {
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port = 6379;
  std::optional<std::string> user;
  std::optional<std::string> password;  // present whenever the URL has an "@"
  std::optional<std::uint32_t> db;
  bool tls = false;
  bool verify = true;

  // "host:port", in front of transport errors and in the names of saved settings.
  std::string label() const { return host + ":" + std::to_string(port); }
  RedisUrl with_host(std::string h, std::uint16_t p) const {
    RedisUrl u = *this;
    u.host = std::move(h);
    u.port = p;
    return u;
  }
  friend bool operator==(const RedisUrl&, const RedisUrl&) = default;
};

std::expected<RedisUrl, std::string> parse_redis_url(std::string_view url);
// "%" and two hexadecimal digits become their byte; any other "%" stays.
std::string percent_decode(std::string_view text);

// What both sides of a copy answer.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual std::expected<std::vector<RedisReply>, std::string> pipeline(const std::vector<RedisCommand>& commands) = 0;
  // The commands as one transaction; only success or the first refusal is reported.
  virtual std::expected<void, std::string> transaction(const std::vector<RedisCommand>& commands) = 0;
  std::expected<RedisReply, std::string> query(const RedisCommand& command);
};

class RedisConn final : public CommandRunner {
 public:
  static std::expected<RedisConn, std::string> connect(const RedisUrl& url);
  RedisConn(RedisConn&&) noexcept;
  RedisConn& operator=(RedisConn&&) noexcept;
  ~RedisConn() override;

  std::expected<std::vector<RedisReply>, std::string> pipeline(const std::vector<RedisCommand>& commands) override;
  std::expected<void, std::string> transaction(const std::vector<RedisCommand>& commands) override;
  // Writes one command and reads nothing.
  std::expected<void, std::string> send(const RedisCommand& command);
  std::expected<RedisReply, std::string> read_reply();
  // Reads wait for good from here on (a subscription waits for messages that may not come).
  void wait_without_limit();
  // A duplicate of the socket: shutting it down from another thread ends a read that waits.
  std::expected<int, std::string> clone_socket();
  const std::string& label() const { return label_; }

 private:
  struct Stream;
  explicit RedisConn(std::unique_ptr<Stream> s, std::string label);
  std::expected<void, std::string> write_all(const std::string& bytes);
  std::unique_ptr<Stream> stream_;
  std::string label_;
};

// The local cache of the target database in cache database `db`.
class LocalCacheConn final : public CommandRunner {
 public:
  LocalCacheConn(cache::CacheStore store, std::uint8_t db) : store_(std::move(store)), db_(db) {}
  std::expected<std::vector<RedisReply>, std::string> pipeline(const std::vector<RedisCommand>& commands) override;
  std::expected<void, std::string> transaction(const std::vector<RedisCommand>& commands) override;
  // The same, telling which command was refused.
  struct Refusal {
    std::size_t index;
    std::string message;
  };
  std::expected<void, Refusal> transaction_of(const std::vector<RedisCommand>& commands);

 private:
  cache::CommandContext context() const;
  cache::CacheStore store_;
  std::uint8_t db_;
};

}  // namespace tarvik::migrate
