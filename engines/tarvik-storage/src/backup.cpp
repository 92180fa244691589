#include "tarvik-storage/backup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tarvik-values/datetime.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-text/sha256_hasher.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace fs = std::filesystem;

namespace tarvik::inline storage {

namespace {

// Puts what was written to a file or a folder's entries on the device; false when it cannot.
bool sync_to_device(const fs::path& path, bool folder) {
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// The folder that holds `path`: a bare file name lies in the working directory.
fs::path folder_of(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

constexpr const char* kVersion = "0.2.9";

const JsonRecord<BackupManifest>& manifest_record() {
  static const JsonRecord<BackupManifest> r("struct BackupManifest", {
      field("file", &BackupManifest::file),
      field("createdAt", &BackupManifest::created_at),
      field("bytes", &BackupManifest::bytes),
      field("sha256", &BackupManifest::sha256),
      field("tables", &BackupManifest::tables),
      field("rows", &BackupManifest::rows),
      field("encrypted", &BackupManifest::encrypted),
      field("verified", &BackupManifest::verified),
      field("version", &BackupManifest::version),
  });
  return r;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The path with the extension of its file name replaced (or ".ext" added when it has none).
fs::path with_extension(const fs::path& p, const std::string& ext) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  name = (dot == std::string::npos ? name : name.substr(0, dot)) + "." + ext;
  return p.parent_path() / name;
}

fs::path manifest_path(const fs::path& backup) { return backup.parent_path() / (backup.filename().string() + ".json"); }

// A plain file name: no directory part, not "." or "..".
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string issue_debug(const Issue& i) {
  auto quoted = [](const std::string& s) {
    std::string out;
    write_json_string(out, s);
    return out;
  };
  return "Some(Issue { table: " + quoted(i.table) + ", kind: " + quoted(i.kind) + ", detail: " + quoted(i.detail) + " })";
}

// Opens the store at `path` and verifies it; the report's counts, or the first problem.
std::expected<VerifyReport, SqlError> verify_copy(const std::shared_ptr<Database>& db) {
  VerifyReport report = TARVIK_TRY(db->verify());
  if (!report.issues.empty())
    return std::unexpected(SqlError{sqlstate::io_error, "the backup failed its integrity check: " + issue_debug(report.issues.front())});
  return report;
}

SqlError sys_error(const std::string& what) { return SqlError{sqlstate::io_error, what + std::strerror(errno)}; }

// Copies the file's bytes to a new file at `to`; the system's error text otherwise. The
// library's copy reports a copy cut short by a full disk as an I/O error, which reads as a
// failing device.
std::expected<void, std::string> copy_bytes(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(std::strerror(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int saved = errno;
    ::close(in);
    return std::unexpected(std::strerror(saved));
  }
  std::vector<char> buf(1 << 20);
  int failed = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) failed = errno;
      break;
    }
    for (ssize_t done = 0; done < n && !failed;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failed = errno;
      else done += w;
    }
    if (failed) break;
  }
  ::close(in);
  if (::close(out) != 0 && !failed) failed = errno;
  if (failed) return std::unexpected(std::strerror(failed));
  return {};
}

struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

std::string BackupManifest::to_json() const {
  auto str = [](const std::string& s) {
    std::string out;
    write_json_string(out, s);
    return out;
  };
  std::string o = "{\n";
  o += "  \"file\": " + str(file) + ",\n";
  o += "  \"createdAt\": " + str(created_at) + ",\n";
  o += "  \"bytes\": " + std::to_string(bytes) + ",\n";
  o += "  \"sha256\": " + str(sha256) + ",\n";
  o += "  \"tables\": " + std::to_string(tables) + ",\n";
  o += "  \"rows\": " + std::to_string(rows) + ",\n";
  o += std::string("  \"encrypted\": ") + (encrypted ? "true" : "false") + ",\n";
  o += std::string("  \"verified\": ") + (verified ? "true" : "false") + ",\n";
  o += "  \"version\": " + str(version) + "\n}";
  return o;
}

std::expected<BackupManifest, SqlError> BackupManifest::from_json(std::string_view text) {
  JsonReader r(text);
  BackupManifest m;
  if (auto ok = manifest_record().read(r, m); !ok) return std::unexpected(SqlError::from_json(ok.error()));
  if (auto ok = r.finish(); !ok) return std::unexpected(SqlError::from_json(ok.error()));
  return m;
}

std::string backup_file_name(const std::string& database, std::int64_t now) {
  std::string stamp = format_timestamp(now);
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::replace(stamp.begin(), stamp.end(), '.', '-');
  return database + "-" + stamp + ".tarvik";
}

std::expected<std::string, SqlError> sha256_file_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  auto fail = [&] { return std::unexpected(SqlError{sqlstate::io_error, "cannot read " + path.string() + ": " + std::strerror(errno)}); };
  if (!in) return fail();
  Sha256 hasher;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) return fail();
    if (in.gcount() > 0) hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  const auto d = hasher.finish();
  return lower_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::expected<BackupManifest, SqlError> create_backup(Database& db, const fs::path& backup, const BackupStop& stop) {
  return contain_faults([&]() -> std::expected<BackupManifest, SqlError> {
    if (present(backup)) return std::unexpected(SqlError{sqlstate::duplicate_object, backup.string() + " already exists"});
    const fs::path partial = with_extension(backup, "partial");
    std::error_code ec;
    fs::remove(partial, ec);
    RemoveOnExit cleanup{partial};
    const vellistor::Bytes leave_out[] = {"console_sessions"};
    // The stop's reason, once it asked for one, is the answer; the copy is then thrown away.
    std::optional<SqlError> stopped;
    const std::function<bool()> copy_stopped = [&] {
      if (stop && !stopped) stopped = stop();
      return stopped.has_value();
    };
    auto copied = from_store(db.store().copy_to_file(partial.string(), vellistor::kDefaultCachePages,
                                                     vellistor::kDefaultDirtyPages, leave_out, copy_stopped));
    if (stopped) return std::unexpected(std::move(*stopped));
    TARVIK_TRY(copied);
    if (copy_stopped()) return std::unexpected(std::move(*stopped));
    VerifyReport report;
    {
      auto store = TARVIK_TRY(from_store(vellistor::Store::open_path(partial.string())));
      auto copy = Database::make(store, db.cipher(), db.statement_engine());
      auto checked = verify_copy(copy);
      if (!checked && copy_stopped()) return std::unexpected(std::move(*stopped));
      report = TARVIK_TRY(std::move(checked));
    }
    fs::rename(partial, backup, ec);
    if (ec) return std::unexpected(SqlError{sqlstate::io_error, "cannot move the backup into place: " + ec.message()});
    // Nothing is left under the work name now; when the name asked for ends in ".partial" the
    // two names are one, and removing it would throw the backup away.
    cleanup.path.clear();
    // A backup that fails from here on would lie unlisted (a listing and a pruning go by the
    // manifests), take its space for good, and hold its name against the next attempt: the
    // file is this backup's own, since nothing was at its path when it began.
    RemoveOnExit placed{backup};
    // The file's new name lasts only once its folder is on the device.
    if (!sync_to_device(folder_of(backup), true))
      return std::unexpected(sys_error("cannot write the backup folder: "));
    BackupManifest m;
    m.file = backup.filename().string();
    m.created_at = format_timestamp(now_micros());
    auto size = fs::file_size(backup, ec);
    m.bytes = ec ? 0 : size;
    m.sha256 = TARVIK_TRY(sha256_file_hex(backup));
    m.tables = report.tables;
    m.rows = report.rows;
    m.encrypted = db.cipher() != nullptr;
    m.verified = true;
    m.version = kVersion;
    // The backup counts once its manifest is listed, so the manifest takes its name whole and
    // on the device: written beside it, flushed, renamed, and its folder flushed.
    const fs::path manifest = manifest_path(backup);
    fs::path writing = manifest;
    writing += ".partial";
    RemoveOnExit unfinished{writing};
    std::ofstream out(writing, std::ios::binary | std::ios::trunc);
    out << m.to_json();
    out.close();
    if (!out || !sync_to_device(writing, false)) return std::unexpected(sys_error("cannot write the manifest: "));
    fs::rename(writing, manifest, ec);
    if (ec) return std::unexpected(SqlError{sqlstate::io_error, "cannot write the manifest: " + ec.message()});
    unfinished.path.clear();
    RemoveOnExit listed{manifest};
    if (!sync_to_device(folder_of(manifest), true)) return std::unexpected(sys_error("cannot write the manifest: "));
    listed.path.clear();
    placed.path.clear();
    return m;
  });
}

std::expected<BackupManifest, SqlError> restore_backup(const fs::path& backup, const fs::path& target,
                                                       const std::optional<Key32>& master_key,
                                                       std::shared_ptr<StatementEngine> statements,
                                                       const RestoreCheck& accept,
                                                       const std::optional<Key32>& backup_key) {
  return contain_faults([&]() -> std::expected<BackupManifest, SqlError> {
    if (backup_key && !master_key)
      return std::unexpected(SqlError{sqlstate::invalid_parameter_value,
                                      "a backup's former master key needs the current one to seal its data key under"});
    std::ifstream in(manifest_path(backup), std::ios::binary);
    if (!in) return std::unexpected(SqlError{sqlstate::io_error, std::string("the backup has no manifest (") + std::strerror(errno) + ")"});
    std::string text((std::istreambuf_iterator<char>(in)), {});
    BackupManifest m = TARVIK_TRY(BackupManifest::from_json(text));
    if (!plain_file_name(m.file))
      return std::unexpected(SqlError{sqlstate::io_error, "the backup manifest names a file outside its directory"});
    const std::string sum = TARVIK_TRY(sha256_file_hex(backup));
    if (sum != m.sha256)
      return std::unexpected(
          SqlError{sqlstate::io_error, "the backup file does not match its manifest's checksum; it was changed or damaged"});
    const fs::path restoring = with_extension(target, "restoring");
    std::error_code ec;
    fs::remove(restoring, ec);
    // A restore that fails leaves no copy behind: on a full disk it would hold the space that a
    // second attempt needs.
    RemoveOnExit cleanup{restoring};
    if (auto copied = copy_bytes(backup, restoring); !copied)
      return std::unexpected(SqlError{sqlstate::io_error, "cannot copy the backup: " + copied.error()});
    // The copy is on the device before it takes the database's name: a crash soon after the
    // restore must not leave an empty or partial file where the database was.
    if (!sync_to_device(restoring, false))
      return std::unexpected(sys_error("cannot write the restored copy: "));
    {
      auto copy = TARVIK_TRY(open_database_file(restoring.string(), master_key, std::move(statements), backup_key));
      TARVIK_TRY(verify_copy(copy));
      // Sealed under the current key already, the copy is left as it is.
      if (backup_key) TARVIK_TRY(rewrap_data_key(*copy, *master_key, *backup_key));
      if (accept) TARVIK_TRY(accept(*copy));
    }
    // The database's name is never without a whole file: the current one gets its second name
    // first, and the restored copy then takes the database's name in one rename, so a restore
    // killed at any point leaves the old database or the restored one there. Where no second
    // link can be made, the current file is moved aside as it is.
    fs::path aside;
    bool linked = false;
    if (present(target)) {
      // The first second from now whose name is free: a second restore within the same second
      // would otherwise put its current file where the first one kept the data it replaced.
      for (auto seconds = static_cast<std::uint64_t>(now_micros() / 1000000);; ++seconds) {
        aside = with_extension(target, "before-restore-" + std::to_string(seconds));
        if (!present(aside)) break;
      }
      fs::create_hard_link(target, aside, ec);
      linked = !ec;
      if (ec) fs::rename(target, aside, ec);
      if (ec) return std::unexpected(SqlError{sqlstate::io_error, "cannot move the current data aside: " + ec.message()});
    }
    fs::rename(restoring, target, ec);
    if (ec) {
      // The current database goes back under its own name, as it was.
      std::error_code undo;
      if (linked) fs::remove(aside, undo);
      else if (!aside.empty()) fs::rename(aside, target, undo);
      return std::unexpected(SqlError{sqlstate::io_error, "cannot put the restored data in place: " + ec.message()});
    }
    cleanup.path.clear();
    if (!sync_to_device(folder_of(target), true))
      return std::unexpected(SqlError{sqlstate::io_error, std::string("cannot write the restored database's folder: ") +
                                                           std::strerror(errno)});
    return m;
  });
}

std::vector<BackupManifest> list_backups(const fs::path& dir) {
  std::vector<BackupManifest> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (auto m = BackupManifest::from_json(text)) out.push_back(std::move(*m));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return out;
}

std::uint64_t prune_backups(const fs::path& dir, std::size_t keep) {
  auto all = list_backups(dir);
  std::uint64_t deleted = 0;
  for (std::size_t i = keep; i < all.size(); ++i) {
    if (!plain_file_name(all[i].file)) continue;  // never outside the directory
    std::error_code ec;
    fs::remove(dir / (all[i].file + ".json"), ec);
    if (fs::remove(dir / all[i].file, ec) && !ec) ++deleted;
  }
  return deleted;
}

}  // namespace tarvik::storage
