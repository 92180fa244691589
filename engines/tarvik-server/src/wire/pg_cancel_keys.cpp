#include "wire/pg_cancel_keys.hpp"

#include <openssl/rand.h>

#include <limits>

namespace tarvik::server {

PgCancelKeys::Key PgCancelKeys::add(std::shared_ptr<core::StatementInterrupt> interrupt, std::string database,
                                     Login login) {
  std::int32_t secret = 0;
  // Without randomness no secret is handed out that could be guessed: 0, which the requests of
  // clients that never read the key also carry, and which cancel() never accepts.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&secret), sizeof secret) != 1) secret = 0;
  std::lock_guard lock(mu_);
  std::int32_t id;
  do {
    // Process ids stay positive, as clients print them.
    next_ = next_ == std::numeric_limits<std::int32_t>::max() ? 1 : next_ + 1;
    id = next_;
  } while (sessions_.contains(id));
  sessions_.insert_or_assign(id, Entry{secret, std::move(interrupt), std::move(database), std::move(login)});
  return {id, secret};
}

void PgCancelKeys::remove(std::int32_t process_id) {
  std::lock_guard lock(mu_);
  sessions_.erase(process_id);
}

bool PgCancelKeys::cancel(const Key& key) {
  std::shared_ptr<core::StatementInterrupt> interrupt;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key.process_id);
    if (it == sessions_.end() || it->second.secret == 0 || it->second.secret != key.secret) return false;
    interrupt = it->second.interrupt.lock();
  }
  if (!interrupt) return false;
  interrupt->request();
  return true;
}

bool PgCancelKeys::cancel_in(std::int32_t process_id, const std::string& database, const Login& by) {
  std::shared_ptr<core::StatementInterrupt> interrupt;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(process_id);
    if (it == sessions_.end() || it->second.database != database) return false;
    // Process ids are handed out in turn: without this a reader could stop every statement
    // of the database, an admin's among them.
    const Login& owner = it->second.login;
    if (!by.admin && (owner.admin || !by.key || owner.key != by.key)) return false;
    interrupt = it->second.interrupt.lock();
  }
  if (!interrupt) return false;
  interrupt->request();
  return true;
}

}  // namespace tarvik::server
