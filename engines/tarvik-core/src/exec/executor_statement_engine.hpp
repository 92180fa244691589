#pragma once

#include <memory>

#include "tarvik-storage/statements.hpp"

namespace tarvik::core {

// The executor as a statement engine. It runs routines and triggers through the installed
// routine layer; sql_statement_engine() is this with that layer installed.
std::shared_ptr<StatementEngine> executor_statement_engine();

}  // namespace tarvik::core
