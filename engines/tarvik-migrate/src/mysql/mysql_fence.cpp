// The fence: the server's global read_only. FLUSH TABLES WITH READ LOCK would hold only as
// long as this session, so it could not outlive a crash of the job, nor be lifted by the
// rollback's fresh connection.

#include "mysql/mysql_source.hpp"

namespace tarvik::inline migrate {

SourceResult<std::string> MysqlSource::set_read_only(bool read_only) {
  end_snapshot();
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  // MySQL's super_read_only stops the accounts that read_only lets through; MariaDB has none.
  const bool has_super = conn_.query("SELECT @@global.super_read_only").has_value();
  if (read_only) {
    if (auto r = conn_.exec("SET GLOBAL read_only = ON"); !r) return std::unexpected("cannot make the source read-only: " + r.error());
    if (has_super) {
      if (auto r = conn_.exec("SET GLOBAL super_read_only = ON"); !r)
        return std::unexpected("cannot make the source read-only: " + r.error());
      return std::string("SET GLOBAL read_only = ON and super_read_only = ON at ") + url_.address() +
             ": the source refuses every write";
    }
    return "SET GLOBAL read_only = ON at " + url_.address() +
           ": the source refuses writes except from accounts with READ_ONLY ADMIN or SUPER";
  }
  if (has_super)
    if (auto r = conn_.exec("SET GLOBAL super_read_only = OFF"); !r)
      return std::unexpected("cannot let the source accept writes again: " + r.error());
  if (auto r = conn_.exec("SET GLOBAL read_only = OFF"); !r)
    return std::unexpected("cannot let the source accept writes again: " + r.error());
  return "SET GLOBAL read_only = OFF at " + url_.address() + ": the source accepts writes again";
}

}  // namespace tarvik::migrate
