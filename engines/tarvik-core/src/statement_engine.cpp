// The SQL statement engine assembled: the executor, with stored routines and triggers
// installed beneath the interface it calls them through.

#include "exec/executor_statement_engine.hpp"
#include "routine/stored_routine_hooks.hpp"
#include "tarvik-core/exec/install.hpp"

namespace tarvik::core {

namespace {

// Also at load time, so that code which drives parts of the executor directly without
// asking for the engine fires triggers all the same.
[[maybe_unused]] const bool routines_installed = (install_routine_hooks(stored_routine_hooks()), true);

}  // namespace

std::shared_ptr<StatementEngine> sql_statement_engine() {
  static const std::shared_ptr<StatementEngine> engine = [] {
    install_routine_hooks(stored_routine_hooks());
    return executor_statement_engine();
  }();
  return engine;
}

}  // namespace tarvik::core
