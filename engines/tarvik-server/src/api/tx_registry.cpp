/*
 * Keeps the open transactions in a map under one mutex and ends them through their slot. Lookups
 * hand out shared pointers, so an entry that was found or listed stays alive after the registry
 * lock is dropped, even if another thread removes it meanwhile. Taking an entry out of the map
 * does not end it: finish_open_tx does, and the first caller to empty the slot wins.
 */
#include "api/tx_registry.hpp"

#include <cstdlib>

#include "access/crypto.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

void OpenTx::touch(Clock::time_point now) {
  std::lock_guard lock(last_used_mu_);
  last_used_ = now;
}

bool OpenTx::is_idle(std::chrono::seconds limit, Clock::time_point now) const {
  std::lock_guard lock(last_used_mu_);
  // A touch can land after the caller read `now`, since idle() reads the clock once before it
  // locks; such an entry counts as just used. With a limit of 60 s, an entry last used exactly 60
  // s ago is not idle yet.
  auto elapsed = now > last_used_ ? now - last_used_ : Clock::duration::zero();
  return elapsed > limit;
}

bool TxRegistry::insert(const std::string& id, std::shared_ptr<OpenTx> tx) {
  std::shared_ptr<OpenTx> replaced;  // released after the lock
  std::lock_guard lock(mu_);
  if (closed_) return false;
  auto& entry = map_[id];
  replaced = std::move(entry);
  entry = std::move(tx);
  return true;
}

void TxRegistry::close() {
  std::lock_guard lock(mu_);
  // insert() tests this under the same mutex, so an all() called after close() misses no late
  // arrival.
  closed_ = true;
}

std::shared_ptr<OpenTx> TxRegistry::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

std::shared_ptr<OpenTx> TxRegistry::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  auto tx = std::move(it->second);
  map_.erase(it);
  return tx;
}

std::optional<std::string> TxRegistry::database_of(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second->database;
}

std::size_t TxRegistry::len() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

std::vector<std::pair<std::string, std::shared_ptr<OpenTx>>> TxRegistry::idle(std::chrono::seconds limit) const {
  auto now = OpenTx::Clock::now();
  std::vector<std::pair<std::string, std::shared_ptr<OpenTx>>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, tx] : map_)
    if (tx->is_idle(limit, now)) out.emplace_back(id, tx);
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<OpenTx>>> TxRegistry::all() const {
  std::lock_guard lock(mu_);
  return {map_.begin(), map_.end()};
}

std::expected<std::vector<std::string>, values::SqlError> finish_open_tx(OpenTx& tx, bool commit) {
  // Declared before the lock, so whatever is left in it is destroyed after the slot mutex is
  // released. The swap empties the slot, and a second ender waiting on the mutex then finds
  // nothing.
  std::optional<core::InteractiveTx> taken;
  std::lock_guard lock(tx.slot_mu);
  taken.swap(tx.slot);
  if (!taken) {
    if (commit) return std::unexpected(values::SqlError{sqlstate::invalid_parameter_value, "the transaction has ended"});
    return std::vector<std::string>{};  // it is rolled back already, which is what was asked
  }
  if (commit) {
    // The slot stays empty even when this fails, so a second commit is answered with "the
    // transaction has ended" rather than tried again.
    auto r = std::move(*taken).commit();
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->warnings);
  }
  if (auto r = std::move(*taken).rollback(); !r) return std::unexpected(std::move(r.error()));
  return std::vector<std::string>{};
}

std::string new_tx_id() {
  // 12 bytes make 24 hex digits, so an id is 27 characters long with its prefix.
  auto hex = random_hex(12);
  // Without a random source no id can be safe to hand out.
  if (!hex) std::abort();
  return "tx_" + *hex;
}

}  // namespace tarvik::server
