#pragma once

namespace tarvik::core {

// Installs the SQL statement layer behind the storage layer's statement interface
// (storage/statements.hpp). Call once before opening an Engine; calling it again is harmless.
void install_sql_statements();

}  // namespace tarvik::core
