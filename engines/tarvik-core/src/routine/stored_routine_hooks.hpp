#pragma once

#include "tarvik-core/exec/routine_hooks.hpp"

namespace tarvik::core {

// Stored routines and triggers as the executor sees them.
RoutineHooks& stored_routine_hooks();

}  // namespace tarvik::core
