#include "postgres/postgres_source.hpp"

#include "sql/source_openers.hpp"

namespace tarvik::inline migrate {

SourceResult<std::unique_ptr<SqlSource>> open_postgres_source(std::string_view url) {
  auto info = pg::ConnectInfo::parse(url);
  if (!info) return std::unexpected(info.error());
  auto conn = pg::Connection::open(*info);
  if (!conn) return std::unexpected(conn.error());
  return std::make_unique<pg::PostgresSource>(std::move(*info), std::move(*conn));
}

}  // namespace tarvik::migrate

namespace tarvik::inline migrate::pg {

PostgresSource::~PostgresSource() {
  // The slot outlives the object on purpose: a job that stops without release resumes from it.
  close_stream();
}

void PostgresSource::end_snapshot() {
  if (!snapshot_open_) return;
  snapshot_open_ = false;
  (void)conn_.exec("COMMIT");
}

SourceResult<void> PostgresSource::keep_session() {
  if (snapshot_open_ || (!reopen_ && !conn_.ended_while_idle())) return {};
  auto c = Connection::open(info_);
  if (!c) return std::unexpected(c.error());
  conn_ = std::move(*c);
  reopen_ = false;
  return {};
}

void PostgresSource::snapshot_failed() {
  // A failed statement aborts the snapshot's transaction, and every later one would fail
  // with it: the reads go on outside it, which the replay of changes makes good.
  if (!snapshot_open_) return;
  snapshot_open_ = false;
  (void)conn_.exec("ROLLBACK");
}

SourceResult<std::string> PostgresSource::set_read_only(bool read_only) {
  end_snapshot();
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  auto db = conn_.scalar("SELECT current_database()");
  if (!db) return std::unexpected(db.error());
  const std::string name = db->value_or("");
  const std::string quoted = quote_ident(name);
  // A session opened after the fence is read-only by default: the statements run in an
  // explicit read-write transaction, so that a fresh source can lift the fence.
  const auto alter = [&](const std::string& setting) -> SourceResult<Result> {
    if (auto b = conn_.exec("BEGIN READ WRITE"); !b) return b;
    auto r = conn_.exec("ALTER DATABASE " + quoted + " " + setting);
    (void)conn_.exec(r ? "COMMIT" : "ROLLBACK");
    return r;
  };
  if (!read_only) {
    if (auto r = alter("RESET default_transaction_read_only"); !r)
      return std::unexpected("cannot lift the fence of the database " + name + ": " + r.error());
    fence_lsn_ = 0;
    written_after_fence_ = false;
    return "default_transaction_read_only is reset for the database " + name + ": new sessions may write again";
  }
  if (auto r = alter("SET default_transaction_read_only = on"); !r)
    return std::unexpected("cannot fence the database " + name + ": " + r.error());
  // New sessions now start read-only; the sessions already open are ended (and waited for),
  // so that no write transaction of theirs commits after the fence.
  auto ended = conn_.scalar(
      "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
  if (!ended) {
    // A fence that leaves writers running is no fence: undo it and say why.
    (void)alter("RESET default_transaction_read_only");
    return std::unexpected("cannot fence the database " + name + ": the open sessions could not be ended: " +
                           ended.error());
  }
  // A session may still turn the default off for itself: every transaction that commits after
  // this point is one that passed the fence, and the change stream shows it.
  written_after_fence_ = false;
  fence_lsn_ = 0;
  if (auto at = conn_.scalar("SELECT pg_current_wal_insert_lsn()::text"); at && *at)
    if (auto lsn = parse_lsn_text(**at)) fence_lsn_ = *lsn;
  return "default_transaction_read_only is on for the database " + name + " and " + ended->value_or("0") +
         " open sessions were ended: the source refuses writes";
}

}  // namespace tarvik::migrate::pg
