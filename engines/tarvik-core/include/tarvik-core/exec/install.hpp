#pragma once

#include <memory>

#include "tarvik-storage/statements.hpp"

namespace tarvik::core {

// The SQL statement layer behind the storage layer's statement interface
// (storage/statements.hpp), to be given to an Engine or a Database when it is made. One
// engine serves every database of the process: it keeps no state of any one of them.
std::shared_ptr<StatementEngine> sql_statement_engine();

}  // namespace tarvik::core
