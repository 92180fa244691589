#include <sstream>

#include "../not_built.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-sql/printer.hpp"

namespace tarvik::core {

SqlResult<std::vector<std::string>> explain_statement_lines(ExecContext&, const sql::Statement& st) {
  if (st.is<sql::Explain>()) return std::unexpected(SqlError::make("42601", "EXPLAIN cannot be nested"));
  if (st.is<sql::Query>() || st.is<sql::Insert>() || st.is<sql::Update>() || st.is<sql::Delete>())
    return std::unexpected(not_supported_yet("EXPLAIN of this statement"));
  // Utility statements: their first three words.
  std::istringstream words(sql::to_sql(st));
  std::string w, head;
  for (int i = 0; i < 3 && words >> w; ++i) head += (i ? " " : "") + w;
  return std::vector<std::string>{"Utility statement: " + head};
}

}  // namespace tarvik::core
