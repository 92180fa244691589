#pragma once

// A Kafka listener served in this process over a real storage engine in a temporary data
// directory: database "shop" with an admin key and a non-admin key, the stream upkeep running,
// failed logins counted.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "kafka/kafka_listener.hpp"
#include "kafka/stream_service.hpp"
#include "access/lockout.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik_process.hpp"

namespace tarvik_test {

class InProcessKafka {
 public:
  explicit InProcessKafka(std::optional<std::string> public_text = std::nullopt,
                          std::string listen = "127.0.0.1") {
    namespace core = tarvik::core;
    namespace srv = tarvik::server;
    auto made = tarvik::Engine::init(dir_.path(), std::nullopt, core::sql_statement_engine());
    if (!made) return;
    engine_ = std::move(made->first);
    server_secret = made->second;
    const tarvik::Principal admin = admin_principal();
    auto db = engine_->create_database(admin, "shop");
    if (!db) return;
    admin_secret = db->secret;
    auto reader = engine_->create_database_key(admin, "shop", tarvik::NewKey{"reader", "reader", {}, {}, false});
    if (!reader) return;
    reader_secret = reader->secret;

    logs = std::make_shared<srv::StreamLogs>(dir_.path(), srv::engine_cipher_lookup(engine_.get()));
    srv::KafkaListenerParts parts{.logs = logs,
                                  .check = srv::engine_kafka_credentials(*engine_),
                                  .pool = &pool_,
                                  .tls = nullptr,
                                  .cluster_id = srv::kafka_cluster_id("test secret"),
                                  .connections = {},
                                  .attempts = &attempts,
                                  .cap = nullptr};
    auto bound = srv::start_kafka_listener(io_, {boost::asio::ip::make_address(listen), 0}, public_text,
                                           std::move(parts));
    if (!bound) return;
    port = bound->port();
    boost::asio::co_spawn(io_, srv::stream_upkeep_loop(logs, pool_), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~InProcessKafka() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // The connections' frames go with the io_context; the logs must not outlive it.
    logs.reset();
  }

  // Who the server's admin key signs in as, for making keys and databases beside a test.
  static tarvik::Principal admin_principal() {
    tarvik::Principal admin;
    admin.role = "admin";
    admin.admin = true;
    return admin;
  }

  bool started() const { return port != 0; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  tarvik::Engine& engine() { return *engine_; }

  std::string server_secret, admin_secret, reader_secret;
  std::shared_ptr<tarvik::server::StreamLogs> logs;
  tarvik::server::FailedAttempts attempts;  // failed logins, counted per address
  unsigned short port = 0;

 private:
  TempDir dir_;
  std::unique_ptr<tarvik::Engine> engine_;
  boost::asio::io_context io_;
  // After the io_context: its jobs finish (posting to the stopped context) before it goes.
  tarvik::server::BlockingPool pool_{8};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace tarvik_test
