#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarvik::inline storage {

// The authenticated caller of a statement. Storage reads only `admin`; the statement layer
// reads the role (grants and row-level security), tenant and user id (settings) and the
// session settings, which live as long as the principal.
struct Principal {
  std::string role;
  std::optional<std::string> tenant;
  std::optional<std::string> user_id;
  std::optional<std::string> label;
  bool admin = false;
  std::string database;
  bool run_as = false;
  // A migration applying the committed changes of the database it copies. The source held
  // its foreign keys at the end of each statement or transaction, and its change stream
  // splits those into rows in its own order: a child before the parent the same statement
  // inserts, or a cycle of deferred keys, which a check row by row refuses. Such a caller
  // writes without those checks; the referential actions still run, since a source need not
  // send the rows they change. Never set for a client's session.
  bool applies_source_changes = false;
  struct SessionState {
    std::mutex mutex;
    // The settings in force that the session SET, by lower-case name; a name absent is at its
    // default.
    std::map<std::string, std::string> values;
    // Inside BEGIN ... COMMIT: the settings that COMMIT leaves in force, the transaction's
    // plain SETs made on those it began with; SET LOCAL changes only `values`, until the
    // transaction ends. None outside a transaction.
    std::optional<std::map<std::string, std::string>> at_commit;
    // statement_timeout in milliseconds when the session has not SET it (0: none).
    std::int64_t default_statement_timeout_ms = 0;
    // application_name when the session has not SET it: what the client named at start-up.
    std::string default_application_name;
    // A PostgreSQL-protocol session's own process id (0 elsewhere) and its way of cancelling
    // the statement of another session of the same database: false when there is none.
    std::int32_t backend_pid = 0;
    std::function<bool(std::int32_t pid)> cancel_backend;

    // The limit in force: the session's SET value, else its default.
    std::int64_t statement_timeout_ms() {
      std::lock_guard lock(mutex);
      auto it = values.find("statement_timeout");
      return it == values.end() ? default_statement_timeout_ms : std::stoll(it->second);
    }
  };
  std::shared_ptr<SessionState> session = std::make_shared<SessionState>();
};

}  // namespace tarvik::storage
