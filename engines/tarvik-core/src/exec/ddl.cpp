#include "tarvik-core/exec/ddl.hpp"

#include "not_built.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_ddl(ExecContext&, const sql::Statement&) {
  return std::unexpected(not_supported_yet("this statement"));
}

}  // namespace tarvik::core
