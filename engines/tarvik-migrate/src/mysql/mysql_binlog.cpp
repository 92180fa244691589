// Following a MySQL or MariaDB source: its binary log read as a replica. A position is
// "file:offset" at a transaction boundary; a batch holds whole committed transactions only,
// so a position handed out never falls inside one and the table maps that a transaction's
// rows need are always read again from it.

#include <mysql.h>
// after mysql.h, whose types it uses
#include <mariadb_rpl.h>
#include <errmsg.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "mysql/mysql_source.hpp"
#include "mysql/mysql_values.hpp"

namespace tarvik::inline migrate {
namespace {

struct RplCloser {
  void operator()(MARIADB_RPL* r) const { mariadb_rpl_close(r); }
};
struct EventCloser {
  void operator()(MARIADB_RPL_EVENT* e) const { mariadb_free_rpl_event(e); }
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The database (empty when unqualified) and table that "TRUNCATE [TABLE] name" empties;
// none for any other statement.
std::optional<std::pair<std::string, std::string>> truncated_table(std::string_view sql) {
  std::size_t i = 0;
  auto skip = [&] {
    for (;;) {
      while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
      if (sql.substr(i, 2) == "/*") {
        const auto end = sql.find("*/", i + 2);
        i = end == std::string_view::npos ? sql.size() : end + 2;
        continue;
      }
      return;
    }
  };
  auto word = [&](std::string_view w) {
    skip();
    if (lower(sql.substr(i, w.size())) != w) return false;
    const std::size_t after = i + w.size();
    if (after < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[after])) || sql[after] == '_')) return false;
    i = after;
    return true;
  };
  auto ident = [&]() -> std::optional<std::string> {
    skip();
    std::string out;
    if (i < sql.size() && sql[i] == '`') {
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == '`') {
          if (i + 1 < sql.size() && sql[i + 1] == '`') {
            out += '`';
            ++i;
            continue;
          }
          ++i;
          return out;
        }
        out += sql[i];
      }
      return std::nullopt;
    }
    while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '$' ||
                              static_cast<unsigned char>(sql[i]) >= 0x80))
      out += sql[i++];
    if (out.empty()) return std::nullopt;
    return out;
  };
  if (!word("truncate")) return std::nullopt;
  (void)word("table");
  auto first = ident();
  if (!first) return std::nullopt;
  if (i < sql.size() && sql[i] == '.') {
    ++i;
    auto second = ident();
    if (!second) return std::nullopt;
    return std::pair{*first, *second};
  }
  return std::pair{std::string(), *first};
}

// MySQL's compressed transaction, newer than the connector's list of events.
constexpr int kTransactionPayloadEvent = 40;

struct Followed {
  const SourceTable* table = nullptr;
  std::vector<BinlogColumn> columns;
  std::vector<std::size_t> key;  // column indexes in key order
};

struct MappedTable {
  Followed* followed = nullptr;  // none: a table the job does not copy
  std::string types;
  std::vector<std::uint16_t> meta;
};

std::optional<std::pair<std::string, std::uint64_t>> parse_position(const std::string& position) {
  const auto colon = position.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  try {
    std::size_t used = 0;
    const std::string digits = position.substr(colon + 1);
    const std::uint64_t offset = std::stoull(digits, &used);
    if (used != digits.size() || digits.empty() || offset < 4) return std::nullopt;
    return std::pair{position.substr(0, colon), offset};
  } catch (...) {
    return std::nullopt;
  }
}

// The file and offset a rotate event names. The connector reads the first rotate of a dump
// right but shifts the later ones, so they are taken from the event's own bytes: after the
// status byte, the 19-byte header, the offset (8 bytes), the name, and the checksum (4 bytes)
// when the server sends one.
std::pair<std::string, std::uint64_t> rotation_of(const MARIADB_RPL_EVENT& ev, bool checksum) {
  constexpr std::size_t header = 19;
  const std::size_t trailer = checksum ? 4 : 0;
  const std::size_t body = ev.raw_data_ofs + header;
  if (ev.raw_data && ev.event_length >= header + 8 + trailer && ev.raw_data_size >= ev.raw_data_ofs + ev.event_length) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < 8; ++i) offset |= std::uint64_t{ev.raw_data[body + i]} << (8 * i);
    const std::size_t name_len = ev.event_length - header - 8 - trailer;
    return {std::string(reinterpret_cast<const char*>(ev.raw_data + body + 8), name_len), offset};
  }
  return {std::string(ev.event.rotate.filename.str, ev.event.rotate.filename.length), ev.event.rotate.position};
}

}  // namespace

void MysqlSource::end_snapshot() {
  if (!snapshot_open_) return;
  snapshot_open_ = false;
  (void)conn_.exec("COMMIT");
}

SourceResult<std::string> MysqlSource::start_capture() {
  // The copy reads in a snapshot that the binary log position matches exactly (MariaDB tells
  // the position of its consistent snapshot), so that a row written while a table is copied
  // is either in the copy or among the changes followed, never both: a table without a key
  // would hold it twice.
  end_snapshot();
  if (conn_.exec("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ") &&
      conn_.exec("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY")) {
    auto at = conn_.query(
        "SELECT LOWER(VARIABLE_NAME), VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
        "WHERE VARIABLE_NAME IN ('BINLOG_SNAPSHOT_FILE', 'BINLOG_SNAPSHOT_POSITION')");
    std::optional<std::string> file, offset;
    if (at)
      for (const MysqlRow& row : *at)
        if (row.size() >= 2 && row[0] && row[1]) {
          if (*row[0] == "binlog_snapshot_file") file = row[1];
          if (*row[0] == "binlog_snapshot_position") offset = row[1];
        }
    if (file && offset && !file->empty()) {
      snapshot_open_ = true;
      return *file + ":" + *offset;
    }
    (void)conn_.exec("COMMIT");
  }
  auto status = conn_.query("SHOW MASTER STATUS");
  if (!status) status = conn_.query("SHOW BINARY LOG STATUS");
  if (!status) return std::unexpected("cannot read the binary log position at " + url_.address() + ": " + status.error());
  if (status->empty() || !status->front()[0] || !status->front()[1])
    return std::unexpected("the binary log is off at " + url_.address() +
                           ": start the server with log_bin and binlog_format=ROW to follow changes");
  return *status->front()[0] + ":" + *status->front()[1];
}

SourceResult<ChangeBatch> MysqlSource::read_changes(const std::vector<SourceTable>& tables, const std::string& position) {
  const auto start = parse_position(position);
  if (!start) return std::unexpected("bad binary log position \"" + position + "\": expected file:offset");
  end_snapshot();
  lost_ = false;
  if (reopen_) {
    // The server restarted or the network broke: the connection of queries starts again too.
    auto fresh = MysqlConnection::open(url_);
    if (!fresh) {
      lost_ = true;
      return std::unexpected(fresh.error());
    }
    conn_ = std::move(*fresh);
    reopen_ = false;
  }
  // A failure of the connection itself, not of what it carried.
  const auto gone = [this](const MysqlConnection& c) {
    const unsigned code = c.error_code();
    lost_ = reopen_ = code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONN_HOST_ERROR ||
                      code == CR_CONNECTION_ERROR || code == 1927 /* connection killed */ ||
                      code == 1053 /* server shutdown */;
  };

  if (auto known = know_tables(tables); !known) {
    gone(conn_);
    return std::unexpected(known.error());
  }
  std::map<std::string, Followed> followed;
  for (const SourceTable& t : tables) {
    Followed f;
    f.table = &t;
    f.columns = binlog_columns(t);
    for (const std::string& k : t.primaryKey)
      for (std::size_t i = 0; i < t.columns.size(); ++i)
        if (t.columns[i].name == k) f.key.push_back(i);
    if (f.key.size() != t.primaryKey.size()) return std::unexpected(t.name + ": its key names a column it does not have");
    // Without a key a row is matched by all of it: the whole before image is logged.
    if (t.primaryKey.empty())
      for (std::size_t i = 0; i < t.columns.size(); ++i) f.key.push_back(i);
    followed.emplace(t.name, std::move(f));
  }

  // The dump takes a connection of its own; the source's connection stays free for queries.
  auto conn = MysqlConnection::open(url_);
  if (!conn) {
    lost_ = reopen_ = true;
    return std::unexpected(conn.error());
  }
  const std::string where = "reading the binary log of " + url_.address() + " at " + position + ": ";
  if (auto r = conn->exec("SET @master_binlog_checksum = @@global.binlog_checksum, @mariadb_slave_capability = 4"); !r) {
    gone(*conn);
    return std::unexpected(where + r.error());
  }
  // Whether events end in a checksum. The connector learns it only from the format event,
  // which comes after the dump's first rotate event: that one already carries a checksum.
  auto sums = conn->query("SELECT @@global.binlog_checksum");
  if (!sums) {
    gone(*conn);
    return std::unexpected(where + sums.error());
  }
  const bool checksum = !sums->empty() && sums->front()[0] && lower(*sums->front()[0]) != "none";
  std::unique_ptr<MARIADB_RPL, RplCloser> rpl(mariadb_rpl_init(conn->handle()));
  if (!rpl) return std::unexpected(where + conn->error());
  const std::string& file = start->first;
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_FILENAME, file.c_str(), file.size());
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_START, static_cast<unsigned long>(start->second));
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_SERVER_ID, server_id_);
  // Non-blocking: the server ends the dump at the end of its log instead of waiting.
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_FLAGS, static_cast<unsigned>(MARIADB_RPL_BINLOG_DUMP_NON_BLOCK));
  if (mariadb_rpl_open(rpl.get()) != 0) {
    gone(*conn);
    return std::unexpected(where + conn->error());
  }

  ChangeBatch batch;
  batch.next = position;
  std::string current_file = file;
  std::map<std::uint64_t, MappedTable> maps;
  std::vector<SourceChange> pending;
  bool in_transaction = false;
  std::unique_ptr<MARIADB_RPL_EVENT, EventCloser> ev;

  auto commit_at = [&](unsigned next) {
    std::ranges::move(pending, std::back_inserter(batch.changes));
    pending.clear();
    in_transaction = false;
    if (next != 0) batch.next = current_file + ":" + std::to_string(next);
  };
  auto key_of = [](const Followed& f, const std::vector<Value>& row) {
    std::vector<Value> key;
    for (std::size_t i : f.key) key.push_back(row[i]);
    return key;
  };

  // A table map whose column count is not the table's as inspected: a column was added or
  // dropped at the source. A table the job did not inspect was created since. Each is said
  // once a read, as a change of its own in the transaction that met it.
  std::set<std::string> changed_seen;
  const auto schema_change_seen = [&](const Followed* f, const std::string& name, std::size_t columns,
                                      std::vector<SourceChange>& into) {
    std::string what;
    if (f && columns != f->columns.size())
      what = "the columns of " + name + " changed at the source (" + std::to_string(columns) + " now, " +
             std::to_string(f->columns.size()) + " when the job inspected it)";
    else if (!f && !extra_.contains(name))
      what = "the table " + name + " was created at the source after the job inspected it";
    if (what.empty()) return false;
    if (changed_seen.insert(name).second) into.push_back({SourceChange::Kind::SchemaChanged, name, {Value::text(what)}});
    return true;
  };

  const auto retype_seen = [&](const Followed& f, const std::string& name, std::string_view types,
                               std::span<const std::uint16_t> meta, std::vector<SourceChange>& into) {
    for (std::size_t i = 0; i < f.columns.size() && i < types.size() && i < meta.size(); ++i) {
      const auto type = static_cast<std::uint8_t>(types[i]);
      if (binlog_type_fits(type, meta[i], f.columns[i].form)) continue;
      if (changed_seen.insert(name).second)
        into.push_back({SourceChange::Kind::SchemaChanged, name,
                        {Value::text("the column " + f.columns[i].name + " of " + name +
                                     " changed its type at the source (" + f.table->columns[i].sourceType +
                                     " when the job inspected it, " + binlog_type_word(type, meta[i]) + " now)")}});
      return true;
    }
    return false;
  };

  bool at_end = false;
  while (batch.changes.size() < kChangesPerBatch) {
    // The event is handed back for reuse; the connector gives it again or none at the end.
    MARIADB_RPL_EVENT* next = mariadb_rpl_fetch(rpl.get(), ev.get());
    if (!next) {
      // At the end the connector has already disposed of the event it was handed.
      (void)ev.release();
      at_end = true;
      break;
    }
    (void)ev.release();
    ev.reset(next);
    const bool artificial = (ev->flags & LOG_EVENT_ARTIFICIAL_F) != 0;
    switch (static_cast<int>(ev->event_type)) {
      case ROTATE_EVENT:
      {
        const auto [name, offset] = rotation_of(*ev, checksum);
        current_file = name;
        if (!artificial && !in_transaction) batch.next = current_file + ":" + std::to_string(offset);
        break;
      }
      case GTID_EVENT:
        // A MariaDB group: standalone ones (DDL) have no COMMIT after them.
        in_transaction = (ev->event.gtid.flags & FL_STANDALONE) == 0;
        break;
      case XID_EVENT: commit_at(ev->next_event_pos); break;
      case QUERY_EVENT: {
        const std::string_view sql(ev->event.query.statement.str, ev->event.query.statement.length);
        const std::string word = lower(sql.substr(0, 8));
        if (word.starts_with("begin")) {
          in_transaction = true;
        } else if (word.starts_with("commit")) {
          commit_at(ev->next_event_pos);
        } else if (word.starts_with("rollback")) {
          pending.clear();
          commit_at(ev->next_event_pos);
        } else {
          if (auto t = truncated_table(sql)) {
            const std::string db = t->first.empty() ? std::string(ev->event.query.database.str, ev->event.query.database.length)
                                                    : t->first;
            if (db == url_.database && followed.contains(t->second))
              pending.push_back({SourceChange::Kind::Truncate, t->second, {}});
          }
          if (!in_transaction) commit_at(ev->next_event_pos);
        }
        break;
      }
      case TABLE_MAP_EVENT: {
        const auto& tm = ev->event.table_map;
        MappedTable m;
        const std::string db(tm.database.str, tm.database.length), name(tm.table.str, tm.table.length);
        const auto f = db == url_.database ? followed.find(name) : followed.end();
        // A table whose columns changed is followed no more: its rows are passed over.
        const bool changed = db == url_.database &&
                             schema_change_seen(f == followed.end() ? nullptr : &f->second, name, tm.column_types.length, pending);
        if (f != followed.end() && !changed) {
          m.types.assign(tm.column_types.str, tm.column_types.length);
          auto meta = binlog_column_meta(m.types, std::string_view(tm.metadata.str, tm.metadata.length));
          if (!meta) return std::unexpected(where + name + ": " + meta.error());
          m.meta = std::move(*meta);
          // Rows of a column retyped at the source would be read as the old type: the table
          // stops as for a column added or dropped.
          if (!retype_seen(f->second, name, m.types, m.meta, pending)) m.followed = &f->second;
        }
        maps[tm.table_id] = std::move(m);
        break;
      }
      // Events whose rows this reader cannot see: skipping them would lose changes.
      case QUERY_COMPRESSED_EVENT:
      case WRITE_ROWS_COMPRESSED_EVENT:
      case UPDATE_ROWS_COMPRESSED_EVENT:
      case DELETE_ROWS_COMPRESSED_EVENT:
        return std::unexpected(where + "compressed events cannot be read; turn log_bin_compress off");
      case PARTIAL_UPDATE_ROWS_EVENT:
        return std::unexpected(where + "partial JSON updates cannot be followed; set binlog_row_value_options to ''");
      case kTransactionPayloadEvent:
        return std::unexpected(where + "compressed transactions cannot be read; turn binlog_transaction_compression off");
      default: {
        if (!IS_ROW_EVENT(ev.get())) break;
        const auto& rows = ev->event.rows;
        const auto m = maps.find(rows.table_id);
        if (m == maps.end() || !m->second.followed) break;
        const Followed& f = *m->second.followed;
        if (rows.compressed)
          return std::unexpected(where + f.table->name + ": compressed row events cannot be read; turn log_bin_compress off");
        const bool update = rows.type == UPDATE_ROWS;
        auto images = decode_binlog_rows(m->second.types, m->second.meta, f.columns, rows.column_bitmap,
                                         update ? rows.column_update_bitmap : nullptr,
                                         std::string_view(static_cast<const char*>(rows.row_data), rows.row_data_size));
        if (!images) return std::unexpected(where + f.table->name + "." + images.error());
        std::vector<std::vector<Value>> values;
        for (BinlogImage& image : *images) {
          std::vector<Value> row;
          for (std::size_t i = 0; i < image.size(); ++i) {
            auto v = mysql_column_value(f.table->name, f.table->columns[i], f.columns[i].form, std::move(image[i]));
            if (!v) return std::unexpected(where + v.error());
            row.push_back(std::move(*v));
          }
          values.push_back(std::move(row));
        }
        const std::string& name = f.table->name;
        if (rows.type == WRITE_ROWS) {
          for (auto& row : values) pending.push_back({SourceChange::Kind::Upsert, name, std::move(row)});
        } else if (rows.type == DELETE_ROWS) {
          for (auto& row : values) pending.push_back({SourceChange::Kind::Delete, name, key_of(f, row)});
        } else {
          for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
            // A changed key moves the row: the old key is gone locally too. Without a key the
            // old row always goes, or an unchanged one would be inserted twice.
            auto before = key_of(f, values[i]);
            if (f.table->primaryKey.empty() || before != key_of(f, values[i + 1]))
              pending.push_back({SourceChange::Kind::Delete, name, std::move(before)});
            pending.push_back({SourceChange::Kind::Upsert, name, std::move(values[i + 1])});
          }
        }
        break;
      }
    }
  }
  if (at_end && conn->error_code() != 0) {
    gone(*conn);
    return std::unexpected(where + conn->error());
  }
  return batch;
}

}  // namespace tarvik::migrate
