// The thread's slot for the running statement's callbacks.

#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {
// Null while no scope is open on this thread.
thread_local ExecCallbacks* tls_callbacks = nullptr;
}

ExecCallbacks* current_exec_callbacks() { return tls_callbacks; }

// Remembers the outer callbacks, so a statement run from inside another hands the slot back when
// it ends. Scopes must end in the reverse order of their start.
ExecCallbacksScope::ExecCallbacksScope(ExecCallbacks* callbacks) : previous_(tls_callbacks) {
  tls_callbacks = callbacks;
}

ExecCallbacksScope::~ExecCallbacksScope() { tls_callbacks = previous_; }

std::expected<std::optional<RoutineFacts>, SqlError> find_routine_via_callbacks(std::string_view name) {
  ExecCallbacks* cb = current_exec_callbacks();
  // With no callbacks the answer is that no routine was found, not an error; run_user_function
  // refuses instead.
  if (!cb) return std::optional<RoutineFacts>();
  return cb->find_routine(name);
}

std::expected<Value, SqlError> run_user_function(std::string_view name, std::vector<Value> args,
                                                 std::size_t field) {
  ExecCallbacks* cb = current_exec_callbacks();
  if (!cb) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "functions cannot be called here"));
  return cb->call_function(name, std::move(args), field);
}

}  // namespace tarvik::core

namespace tarvik::core {

namespace {
// Counted per thread: a TriggerDepthScope adds one for its lifetime, so nested scopes read 1, 2
// and so on.
thread_local std::int64_t tls_trigger_depth = 0;
}

std::int64_t pg_trigger_depth() { return tls_trigger_depth; }
TriggerDepthScope::TriggerDepthScope() { ++tls_trigger_depth; }
TriggerDepthScope::~TriggerDepthScope() { --tls_trigger_depth; }

}  // namespace tarvik::core
