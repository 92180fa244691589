#pragma once

// The open stream logs of the server, one per database, opened on first use and shared by
// every caller afterwards (Kafka sessions, the upkeep pass). The stream file of database D is
// databases/D-streams.tarvik; it is sealed with the database's value cipher when it has one.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::server {

// Whether a database exists, and its cipher (none when it is not encrypted); the error is the
// lookup's message.
using DatabaseCipherLookup =
    std::function<std::expected<std::shared_ptr<const ValueCipher>, std::string>(const std::string& name)>;

class StreamLogs {
 public:
  StreamLogs(std::filesystem::path data_dir, DatabaseCipherLookup lookup)
      : data_dir_(std::move(data_dir)), lookup_(std::move(lookup)) {}

  // The lock is held across the open, so two first callers never open one file twice. A log
  // that fails to open is not remembered; the next caller tries again.
  std::expected<std::shared_ptr<stream::StreamLog>, std::string> log_for(const std::string& database);

  // The registered logs, copied out so that the caller's work holds no registry lock.
  std::vector<std::pair<std::string, std::shared_ptr<stream::StreamLog>>> snapshot() const;

  // The database was dropped: its entry goes, holders keep the log until they let go.
  void forget(const std::string& database);

 private:
  const std::filesystem::path data_dir_;
  DatabaseCipherLookup lookup_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<stream::StreamLog>> logs_;
};

// The stream engine's sealing over the database's AES-GCM value cipher.
std::shared_ptr<const stream::ValueSealer> stream_sealer(std::shared_ptr<const ValueCipher> cipher);

}  // namespace tarvik::server
