// Following a PostgreSQL source: a logical replication slot read over the replication
// protocol with the test_decoding plug-in.
//
// The slot is created before the copy and exports its snapshot; the copy reads inside that
// snapshot, so each change decoded after the slot's start is one the copy did not see. Where
// the copy runs outside it (a restarted job), nothing is lost either: every change after the
// slot's start is replayed, as whole-row upserts and deletes by key.

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "postgres/decoded_change.hpp"
#include "postgres/postgres_source.hpp"
#include "sql/held_values.hpp"
#include "sql/source_openers.hpp"

namespace tarvik::inline migrate::pg {
namespace {

constexpr std::size_t kMaxChanges = 10000;
constexpr auto kWait = std::chrono::milliseconds(500);

std::string lsn_text(std::uint64_t lsn) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%X/%X", static_cast<unsigned>(lsn >> 32), static_cast<unsigned>(lsn & 0xffffffffu));
  return buf;
}

std::optional<std::uint64_t> parse_lsn(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= s.size()) return std::nullopt;
  std::uint64_t hi = 0, lo = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == slash) continue;
    char c = s[i];
    unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
    if (d == 16) return std::nullopt;
    std::uint64_t& part = i < slash ? hi : lo;
    if (part >> 28) return std::nullopt;
    part = part * 16 + d;
  }
  return hi << 32 | lo;
}

// "<slot>@<LSN>"
std::optional<std::pair<std::string, std::uint64_t>> parse_position(std::string_view position) {
  auto at = position.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string slot(position.substr(0, at));
  for (char c : slot)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  auto lsn = parse_lsn(position.substr(at + 1));
  if (!lsn) return std::nullopt;
  return std::pair{slot, *lsn};
}

std::uint64_t be64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

void put64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Microseconds since 2000-01-01, the replication protocol's clock.
std::uint64_t pg_now() {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(micros - 946684800LL * 1000000LL);
}

bool wait_readable(PGconn* c, std::chrono::milliseconds timeout) {
  pollfd p{PQsocket(c), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// The decoder writes money in its text form, which under the session's lc_monetary=C is
// "-$1,234.56": the sign and the digits are the number.
std::optional<std::string> plain_money(const std::optional<std::string>& text) {
  if (!text) return text;
  std::string out;
  for (char c : *text)
    if (c != '$' && c != ',') out += c;
  return out;
}

// A value as the decoder wrote it, read for its column.
Value decoded_value(const std::optional<std::string>& text, const SourceColumn& col) {
  return source_cell_value(col.sourceType == "money" ? plain_money(text) : text, col.target);
}

bool slot_in_use(const std::string& error) { return error.find("55006") != std::string::npos; }

std::string slot_left_text(const std::string& slot) {
  return "the replication slot " + slot + " is left at the source and keeps its WAL: drop it there with " +
         "SELECT pg_drop_replication_slot('" + slot + "')";
}

std::string new_slot_name() {
  std::random_device rd;
  char buf[32];
  std::snprintf(buf, sizeof buf, "tarvik_%08x%08x", rd(), rd());
  return buf;
}

// Where a relation met in the changes belongs: its partition tree's root, whether the job's
// user may read it and whether an extension owns it.
constexpr const char* kRelation = R"(
SELECT rn.nspname, r.relname, has_table_privilege(c.oid, 'SELECT'),
       EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass AND d.objid = r.oid AND d.deptype = 'e')
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  JOIN pg_class r ON r.oid = coalesce(pg_partition_root(c.oid), c.oid) JOIN pg_namespace rn ON rn.oid = r.relnamespace
 WHERE n.nspname = $1 AND c.relname = $2)";

}  // namespace

std::optional<std::uint64_t> parse_lsn_text(std::string_view text) { return parse_lsn(text); }

SourceResult<std::string> PostgresSource::start_capture() {
  if (!slot_.empty()) return std::unexpected("changes are already being captured from the slot " + slot_);
  auto repl = Connection::open(info_, true);
  if (!repl) return std::unexpected(repl.error());
  const std::string slot = new_slot_name();
  // The slot waits for the transactions open at the source to end: longer than an answer.
  auto made = repl->exec("CREATE_REPLICATION_SLOT " + slot + " LOGICAL test_decoding EXPORT_SNAPSHOT", {},
                         10 * source_read_timeout());
  if (!made) return std::unexpected("cannot create the replication slot: " + made.error());
  const auto lsn = parse_lsn(cell_text(made->get(), 0, 1));
  const std::string snapshot = cell_text(made->get(), 0, 2);
  if (!lsn) return std::unexpected("the replication slot gave no start position");
  // The copy reads in the slot's snapshot. It stays valid only while the replication session
  // runs nothing else, so it is taken up at once.
  end_snapshot();
  bool plain = !snapshot.empty();
  for (char c : snapshot) plain = plain && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-');
  if (plain) {
    auto begun = conn_.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (begun) {
      if (auto set = conn_.exec("SET TRANSACTION SNAPSHOT '" + snapshot + "'"); set) {
        snapshot_open_ = true;
      } else {
        (void)conn_.exec("ROLLBACK");
      }
    }
  }
  slot_ = slot;
  repl_ = std::move(*repl);
  streaming_ = false;
  stream_at_ = *lsn;
  flushed_ = *lsn;
  return slot + "@" + lsn_text(*lsn);
}

void PostgresSource::close_stream() {
  if (streaming_ && repl_) {
    // End the copy-both stream cleanly, so that the session can start again or drop the slot.
    bool clean = PQputCopyEnd(repl_.get(), nullptr) == 1 && PQflush(repl_.get()) == 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (clean) {
      char* buf = nullptr;
      int n = PQgetCopyData(repl_.get(), &buf, 1);
      if (n > 0) {
        PQfreemem(buf);
        continue;
      }
      if (n == -1) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (n == -2 || left.count() <= 0 || !wait_readable(repl_.get(), left) || !PQconsumeInput(repl_.get())) clean = false;
    }
    // An unclean end leaves the session busy, and waiting for its results could last for good.
    if (clean) {
      while (PGresult* r = PQgetResult(repl_.get())) PQclear(r);
    } else {
      repl_.close();
    }
  }
  streaming_ = false;
  open_txn_.clear();
  in_txn_ = false;
}

SourceResult<void> PostgresSource::open_stream(const std::string& slot, std::uint64_t lsn) {
  close_stream();
  std::string last;
  // A walsender that was just left may hold the slot for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!repl_) {
      auto c = Connection::open(info_, true);
      if (!c) return std::unexpected(c.error());
      repl_ = std::move(*c);
    }
    auto r = repl_.exec("START_REPLICATION SLOT " + slot + " LOGICAL " + lsn_text(lsn));
    if (r && PQresultStatus(r->get()) == PGRES_COPY_BOTH) {
      slot_ = slot;
      streaming_ = true;
      stream_at_ = lsn;
      received_ = std::max(received_, lsn);
      if (flushed_ == 0 || flushed_ > lsn) flushed_ = lsn;
      return {};
    }
    last = r ? std::string("the source did not start the change stream") : r.error();
    if (!slot_in_use(last)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected("cannot follow the replication slot " + slot + ": " + last);
}

void PostgresSource::send_status() {
  if (!streaming_ || !repl_) return;
  std::string msg = "r";
  put64(msg, std::max(received_, flushed_));
  put64(msg, flushed_);
  put64(msg, flushed_);
  put64(msg, pg_now());
  msg += '\0';
  if (PQputCopyData(repl_.get(), msg.data(), static_cast<int>(msg.size())) == 1) PQflush(repl_.get());
}

SourceResult<ChangeBatch> PostgresSource::read_changes(const std::vector<SourceTable>& tables,
                                                       const std::string& position) {
  auto pos = parse_position(position);
  if (!pos) return std::unexpected("not a PostgreSQL change position: " + position);
  if (slot_.empty()) slot_ = pos->first;
  lost_ = false;
  end_snapshot();
  if (reopen_ || conn_.lost()) {
    // The source restarted or the network broke: both sessions start again, from the
    // position the job confirmed last.
    auto c = Connection::open(info_);
    if (!c) {
      lost_ = true;
      return std::unexpected(c.error());
    }
    conn_ = std::move(*c);
    reopen_ = false;
  }
  if (auto known = know_tables(); !known) {
    lost_ = reopen_ = conn_.lost();
    return std::unexpected(known.error());
  }
  if (!streaming_ || pos->first != slot_ || pos->second != stream_at_) {
    if (auto opened = open_stream(pos->first, pos->second); !opened) {
      // A slot that is gone stays gone; anything else (no connection, the slot still held by
      // a sender of the session before) may pass.
      lost_ = opened.error().find("42704") == std::string::npos;
      reopen_ = lost_;
      return std::unexpected(opened.error());
    }
  }

  // The tables followed, by the (schema, table) the decoder names them with.
  std::map<std::pair<std::string, std::string>, const SourceTable*> by_relation;
  for (const auto& t : tables) {
    TableFacts f = facts_of(t.name);
    by_relation[{f.schema, f.relation}] = &t;
  }
  const auto table_of = [&](const std::pair<std::string, std::string>& rel) -> const SourceTable* {
    if (auto it = by_relation.find(rel); it != by_relation.end()) return it->second;
    if (auto root = partition_root_.find(rel); root != partition_root_.end()) {
      TableFacts f = facts_of(root->second);
      if (auto it = by_relation.find({f.schema, f.relation}); it != by_relation.end()) return it->second;
    }
    return nullptr;
  };

  ChangeBatch batch;
  std::string failure;
  // The row as the source holds it now: an update that left a large value untouched does
  // not send it, and the current row is as good as any later change makes it.
  const auto current_row = [&](const SourceTable& t, const std::vector<Value>& key) -> SourceResult<std::optional<std::vector<Value>>> {
    TableFacts f = facts_of(t.name);
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < t.columns.size(); ++i)
      sql += (i ? ", " : "") + quote_ident(t.columns[i].name) + (t.columns[i].sourceType == "money" ? "::numeric" : "");
    sql += " FROM " + own_rows_of(f) + " WHERE ";
    Params params;
    for (std::size_t i = 0; i < t.primaryKey.size(); ++i) {
      sql += (i ? " AND " : "") + quote_ident(t.primaryKey[i]) + " = $" + std::to_string(i + 1);
      params.push_back(value_to_text(key[i]));
    }
    auto r = conn_.exec(sql, params);
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<std::vector<Value>>{};
    std::vector<Value> row;
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
      row.push_back(source_cell_value(cell(r->get(), 0, static_cast<int>(c)), t.columns[c].target));
    }
    return std::optional<std::vector<Value>>(std::move(row));
  };

  const auto key_of = [&](const SourceTable& t, const std::vector<DecodedColumn>& cols) -> std::optional<std::vector<Value>> {
    std::vector<Value> key;
    for (const auto& k : t.primaryKey) {
      auto c = std::ranges::find(cols, k, &DecodedColumn::name);
      auto col = std::ranges::find(t.columns, k, &SourceColumn::name);
      if (c == cols.end() || col == t.columns.end() || c->unchanged_toast) return std::nullopt;
      auto v = value_from_source_text(col->sourceType == "money" ? plain_money(c->value) : c->value, col->target);
      if (!v) {
        failure = t.name + "." + k + ": " + v.error();
        return std::nullopt;
      }
      key.push_back(std::move(*v));
    }
    return key;
  };

  // The whole row as the decoder gave it, or none when a column is missing or was not sent.
  // An old row leaves out its NULLs: with a full identity a missing column is one.
  const auto whole_row = [&](const SourceTable& t, const std::vector<DecodedColumn>& cols,
                             bool nulls_left_out) -> std::optional<std::vector<Value>> {
    std::vector<Value> row;
    for (const auto& col : t.columns) {
      auto c = std::ranges::find(cols, col.name, &DecodedColumn::name);
      if (c == cols.end() && nulls_left_out) {
        row.push_back(Value::null());
        continue;
      }
      if (c == cols.end() || c->unchanged_toast) return std::nullopt;
      row.push_back(decoded_value(c->value, col));
    }
    return row;
  };
  // A change that names no row the local table can find: recorded, never dropped unseen.
  const auto unfollowed = [&](const SourceTable& t, std::string_view what) {
    const TableFacts f = facts_of(t.name);
    std::string why = std::string(what) + " of " + t.name + " was made at the source, but its old row is not logged";
    why += t.primaryKey.empty() ? " (a table without a primary key is followed only with REPLICA IDENTITY FULL: ALTER TABLE " +
                                      quote_qualified(f.schema, f.relation) + " REPLICA IDENTITY FULL)"
                                : " (REPLICA IDENTITY NOTHING: ALTER TABLE " + quote_qualified(f.schema, f.relation) +
                                      " REPLICA IDENTITY DEFAULT)";
    open_txn_.push_back({SourceChange::Kind::Unfollowed, t.name, {Value::text(std::move(why))}});
  };
  // A change of a table without a key, as a delete of its old row and an insert of the new.
  const auto keyless = [&](const SourceTable& t, const DecodedChange& d) -> bool {
    using K = DecodedChange::Kind;
    std::optional<std::vector<Value>> old;
    if (d.kind != K::Insert) {
      if (d.has_old) old = whole_row(t, d.old_key, facts_of(t.name).full_identity);
      if (!failure.empty()) return false;
      if (!old) {
        unfollowed(t, d.kind == K::Delete ? "a delete" : "an update");
        return true;
      }
      if (d.kind == K::Delete) {
        open_txn_.push_back({SourceChange::Kind::Delete, t.name, std::move(*old)});
        return true;
      }
    }
    // A large value the update left as it was is the old row's.
    std::vector<Value> row;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      auto c = std::ranges::find(d.columns, t.columns[i].name, &DecodedColumn::name);
      if (c != d.columns.end() && c->unchanged_toast && old) {
        row.push_back((*old)[i]);
        continue;
      }
      if (c == d.columns.end() || c->unchanged_toast) {
        unfollowed(t, d.kind == K::Insert ? "an insert" : "an update");
        return true;
      }
      row.push_back(decoded_value(c->value, t.columns[i]));
    }
    if (old) open_txn_.push_back({SourceChange::Kind::Delete, t.name, std::move(*old)});
    open_txn_.push_back({SourceChange::Kind::Upsert, t.name, std::move(row)});
    return true;
  };

  // A relation the job does not follow, met for the first time: a partition attached since
  // inspection is its root's, a table created since is named once (it is not copied), and
  // any other (left out by the job, unreadable, an extension's) is passed over. False on a
  // failure.
  const auto other_relation = [&](const std::pair<std::string, std::string>& rel) -> bool {
    if (!other_relations_.insert(rel).second) return true;
    auto r = conn_.exec(kRelation, {rel.first, rel.second});
    if (!r) {
      failure = r.error();
      return false;
    }
    if (PQntuples(r->get()) == 0) return true;
    const std::pair<std::string, std::string> root{cell_text(r->get(), 0, 0), cell_text(r->get(), 0, 1)};
    const std::string root_name = source_table_name(root.first, root.second);
    if (root != rel && by_relation.contains(root)) {
      partition_root_[rel] = root_name;
      return true;
    }
    const bool readable = cell_text(r->get(), 0, 2) == "t", extension = cell_text(r->get(), 0, 3) == "t";
    if (facts_.contains(root_name) || !readable || extension || root.first == "information_schema" ||
        root.first.starts_with("pg_"))
      return true;
    open_txn_.push_back({SourceChange::Kind::SchemaChanged, root_name,
                         {Value::text("the table " + root_name + " was created at the source after the job inspected it")}});
    return true;
  };

  const auto apply = [&](std::string_view text) -> bool {
    auto d = parse_decoded_change(text);
    if (!d) {
      failure = d.error();
      return false;
    }
    using K = DecodedChange::Kind;
    switch (d->kind) {
      case K::Begin:
        in_txn_ = true;
        open_txn_.clear();
        return true;
      case K::Commit: return true;  // the caller moves the transaction into the batch
      case K::Other: return true;
      case K::Truncate:
        for (const auto& rel : d->relations)
          if (const SourceTable* t = table_of(rel)) open_txn_.push_back({SourceChange::Kind::Truncate, t->name, {}});
        return true;
      case K::Delete: {
        const SourceTable* t = d->relations.empty() ? nullptr : table_of(d->relations[0]);
        if (!t && !d->relations.empty() && !other_relation(d->relations[0])) return false;
        if (!t) t = table_of(d->relations[0]);
        if (!t) return true;
        if (t->primaryKey.empty()) return keyless(*t, *d);
        auto key = key_of(*t, d->old_key);
        if (!key) {
          if (!failure.empty()) return false;
          unfollowed(*t, "a delete");
          return true;
        }
        open_txn_.push_back({SourceChange::Kind::Delete, t->name, std::move(*key)});
        return true;
      }
      case K::Insert:
      case K::Update: {
        const SourceTable* t = d->relations.empty() ? nullptr : table_of(d->relations[0]);
        if (!t && !d->relations.empty() && !other_relation(d->relations[0])) return false;
        if (!t) t = table_of(d->relations[0]);
        if (!t) return true;
        // A column added, dropped or retyped since inspection: the table is followed no more.
        if (auto changed = column_change(*t, facts_of(t->name).generated, d->columns)) {
          open_txn_.push_back({SourceChange::Kind::SchemaChanged, t->name, {Value::text(std::move(*changed))}});
          return true;
        }
        if (t->primaryKey.empty()) return keyless(*t, *d);
        if (!d->old_key.empty()) {
          // The key changed (or the table logs its whole old row): a row under another key
          // goes. The same key is not deleted first, which could cascade to local children.
          auto old = key_of(*t, d->old_key);
          if (!old) return failure.empty();
          auto now = key_of(*t, d->columns);
          if (!failure.empty()) return false;
          if (!now || *now != *old) open_txn_.push_back({SourceChange::Kind::Delete, t->name, std::move(*old)});
        }
        std::vector<Value> row;
        bool partial = false;
        for (const auto& col : t->columns) {
          auto c = std::ranges::find(d->columns, col.name, &DecodedColumn::name);
          if (c == d->columns.end()) {
            row.push_back(Value::null());  // dropped at the source since inspection
            continue;
          }
          if (c->unchanged_toast) {
            partial = true;
            row.push_back(Value::null());
            continue;
          }
          row.push_back(decoded_value(c->value, col));
        }
        if (partial) {
          auto key = key_of(*t, d->columns);
          if (!key) return failure.empty();
          auto now = current_row(*t, *key);
          if (!now) {
            failure = now.error();
            return false;
          }
          if (!*now) return true;  // deleted since: its delete follows in the stream
          row = std::move(**now);
        }
        open_txn_.push_back({SourceChange::Kind::Upsert, t->name, std::move(row)});
        return true;
      }
    }
    return true;
  };

  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::string stream_error;
  while (batch.changes.size() < kMaxChanges) {
    char* buf = nullptr;
    const int n = PQgetCopyData(repl_.get(), &buf, 1);
    if (n == 0) {
      if (!batch.changes.empty()) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (wait_readable(repl_.get(), left) && !PQconsumeInput(repl_.get())) {
        stream_error = repl_.error_text();
        break;
      }
      continue;
    }
    if (n < 0) {
      stream_error = n == -1 ? "the source ended the change stream" : repl_.error_text();
      if (n == -1)
        if (Result r{PQgetResult(repl_.get())}; r && PQresultStatus(r.get()) == PGRES_FATAL_ERROR)
          stream_error += std::string(": ") + PQresultErrorMessage(r.get());
      break;
    }
    const std::string_view msg(buf, static_cast<std::size_t>(n));
    bool ok = true;
    if (msg[0] == 'w' && msg.size() >= 25) {
      const std::uint64_t start = be64(msg.data() + 1);
      received_ = std::max(received_, be64(msg.data() + 9));
      const std::string_view text = msg.substr(25);
      if (text.starts_with("COMMIT")) {
        if (fence_lsn_ != 0 && start > fence_lsn_ && !open_txn_.empty()) written_after_fence_ = true;
        for (auto& c : open_txn_) batch.changes.push_back(std::move(c));
        open_txn_.clear();
        in_txn_ = false;
        stream_at_ = start;  // the end of the commit record: a restart there skips this transaction
      } else {
        ok = apply(text);
      }
    } else if (msg[0] == 'k' && msg.size() >= 18) {
      // Between transactions, the sender's position is one every change before it was sent
      // by: the position moves on with it, so that an idle database does not keep its
      // server's WAL (written by other databases) from being recycled.
      const std::uint64_t sent = be64(msg.data() + 1);
      received_ = std::max(received_, sent);
      if (!in_txn_ && sent > stream_at_) stream_at_ = sent;
      if (msg[17]) send_status();
    }
    PQfreemem(buf);
    if (!ok) {
      stream_error = failure;
      break;
    }
  }
  if (!stream_error.empty()) {
    // The stream's place is lost with the error: the next call starts again at `position`.
    // An error of the stream itself (not of a change it carried) is the source's loss.
    lost_ = reopen_ = failure.empty();
    close_stream();
    repl_.close();
    return std::unexpected(stream_error);
  }
  send_status();
  batch.next = slot_ + "@" + lsn_text(stream_at_);
  return batch;
}

void PostgresSource::acknowledge(const std::string& position) {
  auto pos = parse_position(position);
  if (!pos || (!slot_.empty() && pos->first != slot_)) return;
  if (pos->second <= flushed_ && flushed_ != 0) return;
  flushed_ = pos->second;
  if (streaming_) {
    send_status();
  } else {
    // No stream holds the slot: move it on directly, so the source may recycle its WAL.
    (void)conn_.exec("SELECT pg_replication_slot_advance($1, $2::pg_lsn)", {pos->first, lsn_text(pos->second)});
  }
}

void PostgresSource::resume_capture(const std::string& position) {
  if (auto pos = parse_position(position); pos && slot_.empty()) slot_ = pos->first;
}

void PostgresSource::release() {
  end_snapshot();
  if (slot_.empty()) return;
  close_stream();
  left_.reset();
  bool dropped = false;
  std::string last;
  for (int attempt = 0; attempt < 50 && !dropped; ++attempt) {
    if (repl_.lost()) repl_.close();
    if (!repl_ && (reopen_ || conn_.lost())) {
      // The session of queries went with the source (a cancel ends it too): a fresh one
      // drops the slot.
      auto c = Connection::open(info_);
      if (!c) {
        last = c.error();
        break;
      }
      conn_ = std::move(*c);
      reopen_ = false;
    }
    SourceResult<Result> r = repl_ ? repl_.exec("DROP_REPLICATION_SLOT " + slot_ + " WAIT")
                                   : conn_.exec("SELECT pg_drop_replication_slot($1)", {slot_});
    if (r || r.error().find("42704") != std::string::npos) {
      dropped = true;  // dropped, or gone already
      break;
    }
    last = r.error();
    if (repl_.lost() || conn_.lost()) {
      repl_.close();
      reopen_ = true;
      continue;
    }
    if (!slot_in_use(r.error())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!dropped) left_ = slot_left_text(slot_) + " (" + last + ")";
  repl_.close();
  slot_.clear();
}

}  // namespace tarvik::migrate::pg

namespace tarvik::inline migrate {

std::optional<std::string> postgres_slot_left_text(std::string_view position) {
  auto pos = pg::parse_position(position);
  if (!pos) return std::nullopt;
  return pg::slot_left_text(pos->first);
}

}  // namespace tarvik::migrate
