#pragma once

#include "tarvik-core/expr/compile.hpp"

namespace tarvik::core {

// The variables a SQL-language body's expressions may name: its input arguments, which are
// its bind parameters $1, $2, ... in order.
struct OuterFrame {
  RoutineArgNames names;
};

}  // namespace tarvik::core
