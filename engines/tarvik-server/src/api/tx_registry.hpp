#pragma once

// The open interactive transactions of the HTTP API, by id. Memory only: open transactions do
// not survive the process.
//
// Lock order: the registry mutex, then an entry's `last_used` mutex. An entry's `slot` mutex is
// never taken while the registry mutex is held, and no SQL work ever runs under the registry
// mutex; the slot mutex is held for a whole statement, commit or rollback.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvik-core/session/interactive_tx.hpp"

namespace tarvik::server {

struct OpenTx {
  using Clock = std::chrono::steady_clock;

  OpenTx(std::string database, std::string owner, std::optional<core::InteractiveTx> tx)
      : database(std::move(database)), owner(std::move(owner)), slot(std::move(tx)), last_used_(Clock::now()) {}

  const std::string database;
  const std::string owner;  // the identity of the caller that began it (owner_identity)

  std::mutex slot_mu;
  std::optional<core::InteractiveTx> slot;  // emptied by whoever ends the transaction

  void touch(Clock::time_point now = Clock::now());
  // Idle when strictly more than the limit has passed since the last use.
  bool is_idle(std::chrono::seconds limit, Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex last_used_mu_;
  Clock::time_point last_used_;
};

class TxRegistry {
 public:
  // False, and nothing kept, once the registry is closed: the caller's transaction is dropped.
  [[nodiscard]] bool insert(const std::string& id, std::shared_ptr<OpenTx> tx);
  // From now on no transaction is added: a stopping server rolls back what is open, and one
  // begun after that would hold its writer slot with nobody left to end it.
  void close();
  std::shared_ptr<OpenTx> find(const std::string& id) const;
  std::shared_ptr<OpenTx> remove(const std::string& id);
  std::optional<std::string> database_of(const std::string& id) const;
  std::size_t len() const;
  std::vector<std::pair<std::string, std::shared_ptr<OpenTx>>> idle(std::chrono::seconds limit) const;
  std::vector<std::pair<std::string, std::shared_ptr<OpenTx>>> all() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<OpenTx>> map_;
  bool closed_ = false;
};

// Takes the transaction out of its slot and commits or rolls it back. A slot found empty means
// that another ender or the idle pass got there first and rolled it back: that is answered as
// an ended transaction, never as a commit.
std::expected<std::vector<std::string>, values::SqlError> finish_open_tx(OpenTx& tx, bool commit);

// "tx_" and the hex of 12 random bytes.
std::string new_tx_id();

}  // namespace tarvik::server
