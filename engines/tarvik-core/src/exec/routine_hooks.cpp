/*
 * Keeps one process-wide pointer to the hooks; install_routine_hooks must run before the first
 * routine_hooks call, which otherwise aborts.
 */
#include "tarvik-core/exec/routine_hooks.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tarvik::core {

namespace {

std::atomic<RoutineHooks*> installed{nullptr};

}  // namespace

RoutineHooks& routine_hooks() {
  RoutineHooks* hooks = installed.load(std::memory_order_acquire);
  if (!hooks) {
    // Going on would write rows without their triggers.
    std::fputs("tarvik: a statement ran before the routine layer was installed\n", stderr);
    std::abort();
  }
  return *hooks;
}

// Stores only the address, so the object must outlive its use; release pairs with the acquire
// load, making its earlier setup visible.
void install_routine_hooks(RoutineHooks& hooks) { installed.store(&hooks, std::memory_order_release); }

}  // namespace tarvik::core
