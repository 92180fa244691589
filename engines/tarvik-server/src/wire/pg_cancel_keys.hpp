#pragma once

// The keys of the PostgreSQL sessions that may be cancelled: each session is given a process
// id of its own and a random secret in its BackendKeyData, and a CancelRequest that names both
// stops the statement that session runs. A request with a wrong secret does nothing and is not
// told so, as PostgreSQL does.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tarvik-core/session/statement_interrupt.hpp"

namespace tarvik::server {

// Who logged a PostgreSQL session in: the key it presented and whether that key is an admin key.
struct PgSessionLogin {
  std::optional<std::string> key;
  bool admin = false;
};

class PgCancelKeys {
 public:
  struct Key {
    std::int32_t process_id = 0;
    std::int32_t secret = 0;
  };
  using Login = PgSessionLogin;

  // Registers a session's interrupt under a new key; the session removes it when it ends.
  Key add(std::shared_ptr<core::StatementInterrupt> interrupt, std::string database = {}, Login login = Login());
  void remove(std::int32_t process_id);
  // True when a session had the key; its running statement then stops.
  bool cancel(const Key& key);
  // pg_cancel_backend by the session `by`: stops the statement of the session with that process
  // id when it is a session of `database` that `by` may stop (any of them for an admin key, else
  // only those its own key logged in); true when there was one. A session that may not be stopped
  // is answered like one that is not there, so process ids tell nothing of other callers.
  bool cancel_in(std::int32_t process_id, const std::string& database, const Login& by);

 private:
  struct Entry {
    std::int32_t secret;
    std::weak_ptr<core::StatementInterrupt> interrupt;
    std::string database;
    Login login;
  };
  std::mutex mu_;
  std::unordered_map<std::int32_t, Entry> sessions_;
  std::int32_t next_ = 0;
};

}  // namespace tarvik::server
