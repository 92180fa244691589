#include "serve/data_dir_commands.hpp"

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "replication/place.hpp"
#include "serve/backup_origin.hpp"
#include "serve/console_link_socket.hpp"
#include "serve/restored_search.hpp"
#include "serve/restored_streams.hpp"
#include "runtime/data_dir.hpp"
#include "runtime/log.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-spatial/st_functions.hpp"

namespace tarvik::server {

namespace fs = std::filesystem;

int init_command(const ServeConfig& config) {
  if (!config.data) return die("--data is required");
  std::optional<Key32> key;
  if (config.encrypt) {
    if (!config.key_file) return die("--encrypt needs --key-file <file>");
    std::error_code ec;
    if (!fs::exists(*config.key_file, ec)) {
      auto made = create_key_file(*config.key_file);
      if (!made) return die(made.error().message);
      std::printf("Created master key file %s (keep it apart from the data and its backups)\n",
                  config.key_file->string().c_str());
      key = *made;
    } else {
      auto read = read_key_file(*config.key_file);
      if (!read) return die(read.error().message);
      if (auto synced = sync_key_file(*config.key_file); !synced) return die(synced.error().message);
      key = *read;
    }
  }
  std::string admin_secret;
  {
    spatial::install_spatial_services();
    auto made = Engine::init(*config.data, key, core::sql_statement_engine());
    if (!made) return die(engine_error_text(made.error()));
    admin_secret = std::move(made->second);
    make_data_dir_private(*config.data);
  }  // the engine closes before the link opens the directory again
  std::printf("Initialized a Tarvik server in %s%s\n", config.data->string().c_str(), key ? " (encrypted)" : "");
  std::printf("Admin key (shown once, store it safely): %s\n", admin_secret.c_str());
  return console_link_command(config, LinkPurpose::setup);
}

int backup_command(const ServeConfig& config) {
  if (!config.out) return die("--out is required");
  if (!config.database) return die("--database is required (or system)");
  auto engine = open_data_dir(config);
  if (!engine) return die(engine.error());
  std::shared_ptr<Database> db = (*engine)->system_handle();
  if (*config.database != "system") {
    auto named = (*engine)->database(*config.database);
    if (!named) return die(engine_error_text(named.error()));
    db = std::move(*named);
  }
  auto manifest = create_backup(*db, *config.out);
  if (!manifest) return die(engine_error_text(manifest.error()));
  std::printf("Backup written to %s (%llu rows in %llu tables, sha256 %s, verified)\n", config.out->string().c_str(),
              static_cast<unsigned long long>(manifest->rows), static_cast<unsigned long long>(manifest->tables),
              manifest->sha256.c_str());
  return 0;
}

int restore_command(const ServeConfig& config) {
  if (!config.backup) return die("--backup is required");
  if (!config.database) return die("--database is required (or system)");
  if (!config.data) return die("--data is required");
  const std::string& name = *config.database;
  std::optional<Key32> key, backup_key;
  if (config.key_file) {
    auto k = read_key_file(*config.key_file);
    if (!k) return die(k.error().message);
    key = *k;
  }
  if (config.backup_key_file) {
    if (!key) return die("--backup-key-file needs --key-file (the server's current master key)");
    auto k = read_key_file(*config.backup_key_file);
    if (!k) return die(k.error().message);
    backup_key = *k;
  }
  make_data_dir_private(*config.data);
  // The check of the restored copy reads geometry values too.
  spatial::install_spatial_services();
  // Only the system store is opened: its lock tells that no server holds the directory, and its
  // list that the database exists. A damaged database file, or a damaged system store when it is
  // the one restored, is what a restore mends, and must not stand in its way.
  const fs::path system_path = system_database_path(*config.data);
  {
    std::error_code ec;
    if (auto reachable = check_reachable(system_path); !reachable)
      return die(engine_error_text(reachable.error()) + " (is the server stopped?)");
    if (!fs::exists(system_path, ec))
      return die("no Tarvik server in " + config.data->string() + "; run `tarvik init --data " +
                 config.data->string() + "` first (58030) (is the server stopped?)");
    auto system = open_database_file(system_path.string(), key, core::sql_statement_engine());
    if (!system) {
      if (name != "system" || system.error().code != sqlstate::data_corrupted)
        return die(engine_error_text(system.error()) + " (is the server stopped?)");
    } else if (name != "system") {
      auto listed = [&]() -> std::expected<bool, SqlError> {
        StorageTx snap = TARVIK_TRY((*system)->begin_snapshot());
        return TARVIK_TRY(snap.get("databases", name)).has_value();
      }();
      if (!listed) return die(engine_error_text(listed.error()));
      if (!*listed) return die("database \"" + name + "\" does not exist; create it first, then restore into it");
    }
  }  // closed, so that no file of the directory is held open
  const fs::path target = name == "system" ? system_path : database_file_path(*config.data, name);
  // A refusal of the backup itself is no matter of a running server.
  std::optional<std::string> refused;
  bool forgot_place = false;
  auto accept = [&](Database& copy) -> std::expected<void, SqlError> {
    if (auto origin = check_backup_origin(copy, name == "system"); !origin) {
      refused = engine_error_text(origin.error());
      return origin;
    }
    if (name != "system")
      if (auto streams = check_streams_stay_readable(*config.data, name, copy); !streams) {
        refused = engine_error_text(streams.error());
        return streams;
      }
    // A replica applies its primary's later commits over whatever its files hold: over restored
    // data they would diverge from the primary unseen. Without a position its next start as a
    // replica copies the primary afresh; the position goes first, so a restore cut short leaves
    // at worst a replica that copies again.
    std::error_code ec;
    forgot_place = std::filesystem::exists(place_path(*config.data), ec);
    if (auto failed = forget_place(*config.data)) {
      refused = "cannot clear the replica position in " + place_path(*config.data).string() + ": " + failed.message();
      return std::unexpected(SqlError{sqlstate::io_error, *refused});
    }
    if (name != "system")
      if (auto search = rebuild_search_after_restore(*config.data, name); !search) {
        refused = engine_error_text(search.error());
        return search;
      }
    return {};
  };
  auto manifest = restore_backup(*config.backup, target, key, core::sql_statement_engine(), accept, backup_key);
  if (!manifest && !refused) {
    // The copy's refusals of a key name the copy's work file and advise a key file that the
    // directory, under its own key, could not be opened without; they say what holds instead.
    const std::string& code = manifest.error().code;
    if (code == sqlstate::invalid_parameter_value)
      refused = key ? "the backup is of a database that is not encrypted, and this server's data is: it cannot be "
                      "restored here (22023)"
                    : "the backup is of an encrypted database, and this server's data is not: it cannot be restored "
                      "here (22023)";
    else if (code == sqlstate::invalid_authorization_specification)
      refused = config.backup_key_file
                    ? "the backup's data key is sealed under neither " + config.key_file->string() + " nor " +
                          config.backup_key_file->string() + " (28000)"
                    : "the backup's data key is sealed under another master key than " + config.key_file->string() +
                          "; a backup taken before rotate-key needs --backup-key-file <the key file it was taken "
                          "under> (28000)";
  }
  if (!manifest) return die(refused ? *refused : engine_error_text(manifest.error()) + " (stop the server first)");
  std::printf("Restored database %s from the backup of %s (%llu rows, checksum and integrity checked)\n", name.c_str(),
              manifest->created_at.c_str(), static_cast<unsigned long long>(manifest->rows));
  if (forgot_place)
    std::printf("This directory followed a primary: started with --replica-of again, it copies the primary afresh\n");
  return 0;
}

int rotate_key_command(const ServeConfig& config) {
  if (!config.new_key_file) return die("--new-key-file is required");
  if (!config.key_file) return die("--key-file (the current key) is required");
  auto current = read_key_file(*config.key_file);
  if (!current) return die(current.error().message);
  // Each file is re-sealed in a commit of its own, so a rotation stopped by a failed write or a
  // crash leaves some files under the new key: with the new key file there already, those open
  // too and this run finishes the rotation.
  std::error_code ec;
  const bool next_exists = fs::exists(*config.new_key_file, ec);
  std::optional<Key32> existing_next;
  if (next_exists) {
    auto k = read_key_file(*config.new_key_file);
    if (!k) return die(k.error().message);
    if (auto synced = sync_key_file(*config.new_key_file); !synced) return die(synced.error().message);
    existing_next = *k;
  }
  auto engine = open_data_dir(config, existing_next);
  if (!engine) return die(engine.error());
  auto next = next_exists ? std::expected<Key32, SqlError>(*existing_next) : create_key_file(*config.new_key_file);
  if (!next) return die(next.error().message);
  if (auto r = (*engine)->rotate_master_key(*next, *current); !r)
    return die(engine_error_text(r.error()) + "; run this command again to finish the rotation");
  std::printf("The data key is now wrapped by %s. Old backups still need the old key.\n",
              config.new_key_file->string().c_str());
  return 0;
}

namespace {

const char* const shortcut_name = "Create your account.url";

// The link a shortcut file holds: its URL= line's code after "#".
std::optional<std::string> shortcut_code(const fs::path& data) {
  std::ifstream in(data / shortcut_name, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("URL=")) continue;
    auto hash = line.rfind('#');
    if (hash == std::string::npos) return std::nullopt;
    return line.substr(hash + 1);
  }
  return std::nullopt;
}

// The link creates the server's only admin account, so only the owner may read the file; it
// is written beside its place and renamed over it, so that no reader sees half a file.
bool write_shortcut_file(const fs::path& data, const std::string& url) {
  std::string text = "[InternetShortcut]\r\nURL=" + url + "\r\nIconIndex=0\r\n";
  const fs::path file = data / shortcut_name;
  const fs::path temp = data / (std::string(shortcut_name) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int failure = errno;
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  if (ok) fs::rename(temp, file, ec);
  if (!ok || ec) {
    fs::remove(temp, ec);
    log_warn("tarvik", "could not write the setup shortcut",
             {{"error", ok ? ec.message() : std::string(std::strerror(failure))}});
    return false;
  }
  return true;
}

}  // namespace

int console_link_command(const ServeConfig& config, LinkPurpose purpose) {
  if (!config.data) return die("--data is required");
  if (purpose == LinkPurpose::recover && !config.email) return die("--email is required");
  std::optional<LinkMade> link;
  std::optional<std::string> served_base;
  if (auto engine = open_data_dir(config)) {
    auto made = ConsoleStore::make_link((*engine)->system(), purpose, config.email);
    if (!made) return die(made.error().message);
    link = std::move(*made);
  } else {
    // A running server holds the directory: it makes the code itself, and knows where it serves.
    auto made = request_console_link(*config.data, purpose, config.email);
    if (!made) return die(made.error().from_server ? made.error().message : engine.error());
    link = std::move(made->made);
    served_base = std::move(made->base);
  }
  const std::string base = served_base && !config.public_url
                               ? *served_base
                               : console_link_base(config.public_url, config.listen, config.tls_cert.has_value());
  std::string url = link_url(base, purpose, link->code);
  std::string until = values::format_timestamp(static_cast<std::int64_t>(link->expires) * 1000000);
  if (purpose == LinkPurpose::setup) {
    // The new code voids the one a start wrote into the shortcut, so the shortcut follows it.
    write_shortcut_file(*config.data, url);
    std::printf("Create the console account (one per server) at:\n  %s\nThe link works once, until %s.\n", url.c_str(),
                until.c_str());
  } else {
    std::printf("Set a new console password at:\n  %s\nThe link works once, until %s.\n", url.c_str(), until.c_str());
  }
  return 0;
}

std::optional<std::string> write_setup_shortcut(Database& system, const std::string& base, const fs::path& data,
                                                bool no_account) {
  const fs::path file = data / shortcut_name;
  if (!no_account) {
    std::error_code ec;
    fs::remove(file, ec);
    return std::nullopt;
  }
  // The link that init or setup-link printed stays good: a start keeps its code and makes a
  // new one only when that one was used, replaced or has expired.
  std::optional<std::string> code;
  if (auto kept = shortcut_code(data)) {
    auto pending = ConsoleStore::link_code_pending(system, LinkPurpose::setup, *kept);
    if (pending && *pending) code = std::move(kept);
  }
  if (!code) {
    auto link = ConsoleStore::make_link(system, LinkPurpose::setup, std::nullopt);
    if (!link) return std::nullopt;
    code = std::move(link->code);
  }
  std::string url = link_url(base, LinkPurpose::setup, *code);
  if (!write_shortcut_file(data, url)) return url;
  log_info("tarvik", "wrote the 'Create your account' shortcut", {{"path", file.string()}});
  return url;
}

}  // namespace tarvik::server
