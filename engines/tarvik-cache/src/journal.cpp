#include "tarvik-cache/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "argument_copy.hpp"
#include "records.hpp"
#include "vellistor/folder_sync.hpp"
#include "vellistor/try.hpp"

namespace tarvik::cache {

namespace {

const Bytes kEpoch = Bytes("\0epoch", 6);
const Bytes kKeySet = Bytes("\0keyset", 7);
const Bytes kKeyDel = Bytes("\0keydel", 7);
const Bytes kFlush = Bytes("\0flush", 6);
const Bytes kTime = Bytes("\0time", 5);

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string encode_array(const Argv& items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (const auto& i : items) write_bulk(out, i);
  return out;
}

void write_array_header(std::string& out, std::size_t n) {
  out.push_back('*');
  out.append(std::to_string(n));
  out.append("\r\n", 2);
}

std::size_t decimal_digits(std::size_t n) {
  if (n < 10) return 1;
  if (n < 100) return 2;
  std::size_t d = 3;
  for (n /= 1000; n > 0; n /= 10) ++d;
  return d;
}

// Writes the length line "<type><n>\r\n" at p; answers the end. Every argument of every
// journaled command has one, so it is written in place rather than called.
[[gnu::always_inline]] inline char* put_length_line(char* p, char type, std::size_t n) {
  *p++ = type;
  if (n < 10) {
    *p++ = static_cast<char>('0' + n);
  } else if (n < 100) {
    *p++ = static_cast<char>('0' + n / 10);
    *p++ = static_cast<char>('0' + n % 10);
  } else {
    const std::size_t digits = decimal_digits(n);
    for (char* q = p + digits; q != p; n /= 10) *--q = static_cast<char>('0' + n % 10);
    p += digits;
  }
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

// A command's arguments as one RESP array of bulk strings. Every command that changes a key
// writes one, so the record is measured first and written into its room in one pass.
void write_command_record(std::string& out, const Argv& argv) {
  std::size_t size = 3 + decimal_digits(argv.size());
  for (const auto& a : argv) size += 5 + decimal_digits(a.size()) + a.size();
  const std::size_t start = out.size();
  // The room is written whole, so it is not cleared first.
  out.resize_and_overwrite(start + size, [&](char* base, std::size_t) {
    char* p = put_length_line(base + start, '*', argv.size());
    for (const auto& a : argv) {
      p = put_length_line(p, '$', a.size());
      copy_argument_bytes(p, a.data(), a.size());
      p += a.size();
      *p++ = '\r';
      *p++ = '\n';
    }
    return start + size;
  });
}

// The bytes of a record appended to out, without building its strings first.
void encode_record(std::string& out, const JournalRecord& r, std::string& scratch) {
  switch (r.kind) {
    case JournalRecord::Kind::Argv:
      write_command_record(out, r.argv);
      return;
    case JournalRecord::Kind::KeySet:
      scratch.clear();
      if (r.value) entry_to_json(scratch, *r.value, r.expires_at);
      write_array_header(out, 3);
      write_bulk(out, kKeySet);
      write_bulk(out, r.key);
      write_bulk(out, scratch);
      return;
    case JournalRecord::Kind::KeyDel:
      write_array_header(out, 2);
      write_bulk(out, kKeyDel);
      write_bulk(out, r.key);
      return;
    case JournalRecord::Kind::Flush:
      write_array_header(out, 2);
      write_bulk(out, kFlush);
      write_bulk(out, r.key);
      return;
  }
}


std::expected<std::string, std::string> read_file(const std::string& path, bool& missing) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = true;
    return std::string{};
  }
  missing = false;
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = errno_text("read " + path);
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::optional<FsyncMode> fsync_mode_from_name(std::string_view n) {
  if (n == "always") return FsyncMode::Always;
  if (n == "everysec") return FsyncMode::EverySec;
  if (n == "no") return FsyncMode::No;
  return std::nullopt;
}

Argv journal_time_record(std::uint64_t now_ms) { return {kTime, std::to_string(now_ms)}; }

std::optional<std::uint64_t> journal_time_of(const Argv& argv) {
  if (argv.size() != 2 || argv[0] != kTime) return std::nullopt;
  return parse_u64(argv[1]);
}

Argv journal_record_strings(const JournalRecord& r) {
  switch (r.kind) {
    case JournalRecord::Kind::Argv: return r.argv;
    case JournalRecord::Kind::KeySet: {
      std::string json;
      if (r.value) entry_to_json(json, *r.value, r.expires_at);
      return {kKeySet, r.key, json};
    }
    case JournalRecord::Kind::KeyDel: return {kKeyDel, r.key};
    case JournalRecord::Kind::Flush: return {kFlush, r.key};
  }
  return {};
}

std::expected<std::unique_ptr<FileJournal>, std::string> FileJournal::open(const std::string& path,
                                                                           FsyncMode mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_text("open " + path));
    // Records synced into the new journal last only with its name: under "always" they are
    // acknowledged before any switch syncs the folder.
    if (auto synced = vellistor::sync_folder_of(path); !synced) {
      ::close(fd);
      return std::unexpected("sync " + synced.error().message);
    }
  }
  if (fd < 0) return std::unexpected(errno_text("open " + path));
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    std::string e = errno_text("stat " + path);
    ::close(fd);
    return std::unexpected(e);
  }
  return std::unique_ptr<FileJournal>(new FileJournal(path, fd, static_cast<std::uint64_t>(sb.st_size), mode));
}

FileJournal::~FileJournal() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
}

std::expected<void, std::string> FileJournal::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(written_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = errno_text("write " + path_);
      // Whatever part of the records reached the file is cut off again, so the next write
      // does not land behind a torn record that would hide it from every later load.
      if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0) return std::unexpected(e);
      return std::unexpected(e);
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += bytes.size();
  unsynced_ += bytes.size();
  return {};
}

std::expected<void, std::string> FileJournal::flush() {
  if (pending_.empty()) return {};
  // On failure the bytes stay pending and the next flush tries them again, in order.
  TARVIK_TRY(write_all(pending_));
  pending_.clear();
  if (pending_.capacity() > 4 * kFlushAt) pending_.shrink_to_fit();
  return {};
}

std::expected<void, std::string> FileJournal::sync() {
  TARVIK_TRY(flush());
  if (unsynced_ == 0) return {};
  if (::fdatasync(fd_) != 0) return std::unexpected(errno_text("sync " + path_));
  unsynced_ = 0;
  return {};
}

std::expected<FileJournal::SyncTicket, std::string> FileJournal::begin_sync() {
  TARVIK_TRY(flush());
  SyncTicket t;
  if (unsynced_ == 0) return t;
  // A descriptor of its own stays valid whatever the journal does with its file meanwhile.
  t.fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (t.fd < 0) return std::unexpected(errno_text("sync " + path_));
  t.bytes = unsynced_;
  t.restarts = restarts_;
  return t;
}

std::expected<void, std::string> FileJournal::wait_for_disk(const SyncTicket& t) {
  if (t.fd < 0) return {};
  const int rc = ::fdatasync(t.fd);
  const std::string e = rc != 0 ? errno_text("sync journal") : std::string();
  ::close(t.fd);
  if (rc != 0) return std::unexpected(e);
  return {};
}

void FileJournal::synced(const SyncTicket& t) {
  if (t.fd < 0 || t.restarts != restarts_) return;
  unsynced_ -= std::min(unsynced_, t.bytes);
}

std::expected<void, std::string> FileJournal::appended(bool direct) {
  if (direct) {
    ++records_;
    // Behind whatever was still waiting. A record that could not be written waits with the
    // others, so the journal still matches the keyspace once writes succeed again.
    auto w = flush();
    if (w) w = write_all(scratch_record_);
    if (!w) {
      pending_.append(scratch_record_);
      return w;
    }
    return sync();
  }
  ++records_;
  if (!deferred_ || pending_.size() >= kFlushAt) return flush();
  return {};
}

// Under "always" a record goes to the file and the disk before its command answers, behind
// whatever was still waiting. The other policies write each record to the file before its
// command answers (or, deferred, before its run of commands answers) and leave the disk sync
// to the background pass: a killed process loses nothing it acknowledged, and power loss at
// most what that pass had not yet synced.
std::expected<void, std::string> FileJournal::append(const JournalRecord& record) {
  const bool direct = mode_ == FsyncMode::Always;
  if (direct) scratch_record_.clear();
  encode_record(direct ? scratch_record_ : pending_, record, scratch_json_);
  return appended(direct);
}

std::expected<void, std::string> FileJournal::append_argv(const Argv& argv) {
  const bool direct = mode_ == FsyncMode::Always;
  if (direct) scratch_record_.clear();
  std::string& out = direct ? scratch_record_ : pending_;
  write_command_record(out, argv);
  return appended(direct);
}

void FileJournal::queue_argv(const Argv& argv) {
  // Waits with the records not yet written, which the next append writes first.
  write_command_record(pending_, argv);
  ++records_;
}

std::expected<void, std::string> FileJournal::truncate_to(std::uint64_t length) {
  TARVIK_TRY(flush());
  if (length >= written_) return {};
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return std::unexpected(errno_text("truncate " + path_));
  written_ = length;
  return {};
}

std::expected<void, std::string> FileJournal::restart(std::uint64_t epoch, std::uint64_t keep_from) {
  TARVIK_TRY(flush());
  std::string tail;
  if (keep_from < written_) {
    tail.resize(written_ - keep_from);
    std::size_t done = 0;
    while (done < tail.size()) {
      ssize_t n = ::pread(fd_, tail.data() + done, tail.size() - done, static_cast<off_t>(keep_from + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(errno_text("read " + path_));
      done += static_cast<std::size_t>(n);
    }
  }
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(errno_text("truncate " + path_));
  written_ = 0;
  records_ = 0;
  unsynced_ = 0;
  ++restarts_;
  auto w = write_all(encode_array({kEpoch, std::to_string(epoch)}) + tail);
  if (!w) return w;
  unsynced_ = 1;  // the next sync makes the new start durable even when the size matches
  return {};
}

namespace {

std::string new_path_for(const std::string& path) { return path + ".new"; }

std::expected<void, std::string> sync_dir_of(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(errno_text("open " + dir));
  int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) return std::unexpected(errno_text("sync " + dir));
  return {};
}

// Copies [from, to) of one file to offset `at` of another.
bool copy_range(int in, std::uint64_t from, std::uint64_t to, int out, std::uint64_t at) {
  if (from >= to) return true;
  std::string buf(std::min<std::uint64_t>(to - from, 1 << 20), '\0');
  while (from < to) {
    std::size_t want = std::min<std::uint64_t>(to - from, buf.size());
    ssize_t n = ::pread(in, buf.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(out, buf.data() + done, static_cast<std::size_t>(n - done), static_cast<off_t>(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
      at += static_cast<std::uint64_t>(w);
    }
    from += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Writes the old journal's first old_size bytes (its epoch record and records), then the new
// journal's records from new_from to new_size, into a file of their own, and makes it the old
// journal under its name in two renames: first over the new journal's name, which then holds
// a whole journal of the old epoch (and so is taken in place of the old one, see
// recover_switch), then over the old journal's name. A kill at any step leaves every record
// read back exactly once. Answers the joined file's descriptor and size.
std::expected<std::pair<int, std::uint64_t>, std::string> join_journals(const std::string& path, int old_fd,
                                                                        std::uint64_t old_size, int new_fd,
                                                                        std::uint64_t new_from,
                                                                        std::uint64_t new_size) {
  const std::string joined = path + ".joined";
  int fd = ::open(joined.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("open " + joined));
  auto fail = [&](std::string e) -> std::expected<std::pair<int, std::uint64_t>, std::string> {
    ::close(fd);
    ::unlink(joined.c_str());
    return std::unexpected(std::move(e));
  };
  if (!copy_range(old_fd, 0, old_size, fd, 0) ||
      !copy_range(new_fd, new_from, std::max(new_from, new_size), fd, old_size))
    return fail(errno_text("write " + joined));
  if (::fdatasync(fd) != 0) return fail(errno_text("sync " + joined));
  const std::string next = new_path_for(path);
  if (::rename(joined.c_str(), next.c_str()) != 0) return fail(errno_text("rename " + joined));
  if (::rename(next.c_str(), path.c_str()) != 0) {
    std::string e = errno_text("rename " + next);
    ::close(fd);
    return std::unexpected(e);
  }
  if (auto d = sync_dir_of(path); !d) {
    ::close(fd);
    return std::unexpected(d.error());
  }
  return std::pair{fd, old_size + (new_size > new_from ? new_size - new_from : 0)};
}

}  // namespace

std::expected<void, std::string> FileJournal::switch_prepare(std::uint64_t epoch) {
  Switch& s = switch_;
  if (s.new_fd >= 0) ::close(s.new_fd);
  s.new_fd = -1;
  s.epoch = epoch;
  const std::string next = new_path_for(path_);
  int fd = ::open(next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("open " + next));
  const std::string head = encode_array({kEpoch, std::to_string(epoch)});
  // The file and its name are durable before any acknowledged record goes to it.
  if (::pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) || ::fdatasync(fd) != 0) {
    std::string e = errno_text("write " + next);
    ::close(fd);
    ::unlink(next.c_str());
    return std::unexpected(e);
  }
  if (auto d = sync_dir_of(path_); !d) {
    ::close(fd);
    ::unlink(next.c_str());
    return std::unexpected(d.error());
  }
  s.new_fd = fd;
  s.head_size = head.size();
  return {};
}

std::expected<void, std::string> FileJournal::switch_over() {
  Switch& s = switch_;
  if (s.new_fd < 0) return std::unexpected("journal: no new journal prepared");
  // The records before the mark belong to the old journal, whole.
  if (auto f = flush(); !f) return f;
  s.old_fd = fd_;
  s.old_size = written_;
  s.old_records = records_;
  fd_ = s.new_fd;
  s.new_fd = -1;
  written_ = s.head_size;
  records_ = 0;
  unsynced_ = 0;  // the epoch record was synced when prepared
  ++restarts_;
  return {};
}

std::expected<void, std::string> FileJournal::switch_finish() {
  Switch& s = switch_;
  if (s.old_fd < 0) return {};
  const std::string next = new_path_for(path_);
  if (::rename(next.c_str(), path_.c_str()) != 0) return std::unexpected(errno_text("rename " + next));
  ::close(s.old_fd);
  s.old_fd = -1;
  return sync_dir_of(path_);
}

std::expected<void, std::string> FileJournal::switch_back() {
  Switch& s = switch_;
  if (s.old_fd < 0) return {};
  TARVIK_TRY(flush());
  auto joined = join_journals(path_, s.old_fd, s.old_size, fd_, s.head_size, written_);
  if (!joined) return std::unexpected(joined.error());
  ::close(s.old_fd);
  s.old_fd = -1;
  ::close(fd_);
  fd_ = joined->first;
  written_ = joined->second;
  records_ += s.old_records;
  unsynced_ = 0;  // the joined file was synced whole
  ++restarts_;
  return {};
}

std::expected<void, std::string> FileJournal::recover_switch(const std::string& path, std::uint64_t epoch) {
  const std::string next = new_path_for(path);
  ::unlink((path + ".joined").c_str());
  auto next_epoch = read_epoch(next);
  if (!next_epoch) return std::unexpected(next_epoch.error());
  if (*next_epoch == epoch) {
    // The snapshot committed its epoch; its journal had not yet taken the name.
    if (::rename(next.c_str(), path.c_str()) != 0) return std::unexpected(errno_text("rename " + next));
    return sync_dir_of(path);
  }
  auto old_epoch = read_epoch(path);
  if (!old_epoch) return std::unexpected(old_epoch.error());
  if (*next_epoch && *next_epoch == epoch + 1 && *old_epoch == epoch) {
    // The snapshot never committed: its records since the mark follow the old journal's.
    auto old_loaded = load(path, epoch);
    if (!old_loaded) return std::unexpected(old_loaded.error());
    auto new_loaded = load(next, epoch + 1);
    if (!new_loaded) return std::unexpected(new_loaded.error());
    const std::uint64_t head = encode_array({kEpoch, std::to_string(epoch + 1)}).size();
    int old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int new_fd = ::open(next.c_str(), O_RDONLY | O_CLOEXEC);
    std::expected<std::pair<int, std::uint64_t>, std::string> joined = std::unexpected(errno_text("open " + path));
    if (old_fd >= 0 && new_fd >= 0)
      joined = join_journals(path, old_fd, old_loaded->valid_length, new_fd, head, new_loaded->valid_length);
    if (old_fd >= 0) ::close(old_fd);
    if (new_fd >= 0) ::close(new_fd);
    if (!joined) return std::unexpected(joined.error());
    ::close(joined->first);
    return {};
  }
  // Anything else there is a journal begun for a switch that never took a record.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text("remove " + next));
  return {};
}

std::expected<void, std::string> FileJournal::sync_data() const {
  if (::fdatasync(fd_) != 0) return std::unexpected(errno_text("sync " + path_));
  return {};
}

std::expected<std::optional<std::uint64_t>, std::string> FileJournal::read_epoch(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::optional<std::uint64_t>{};
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  std::string e = n < 0 ? errno_text("read " + path) : "";
  ::close(fd);
  if (n < 0) return std::unexpected(e);
  auto out = parse_request(std::string_view(buf, static_cast<std::size_t>(n)));
  auto* req = std::get_if<ParsedRequest>(&out);
  if (!req || req->args.size() != 2 || req->args[0] != kEpoch) return std::optional<std::uint64_t>{};
  return parse_u64(req->args[1]);
}

std::expected<FileJournal::Loaded, std::string> FileJournal::load(const std::string& path,
                                                                  std::uint64_t epoch) {
  bool missing = false;
  auto data = read_file(path, missing);
  if (!data) return std::unexpected(data.error());
  Loaded out;
  std::string_view rest = *data;
  std::size_t pos = 0;
  bool first = true;
  // A transaction is MULTI, its records, EXEC, written one record at a time: a kill between
  // them leaves the block open. Its records count only once EXEC closes it, so a transaction
  // comes back whole or not at all, and the file is cut where a block left open at the end
  // begins. A time record (or another MULTI) never stands inside a block: meeting one means a
  // journal from before such blocks were cut, whose server replayed the open block and went
  // on from there; its records are kept, as that server had them.
  std::optional<std::size_t> block;  // index in out.records of the open block's MULTI
  while (pos < rest.size()) {
    // The records are the cache's own: no bound for a client's request applies to them.
    auto parsed = parse_request(rest.substr(pos), UINT64_MAX);
    auto* req = std::get_if<ParsedRequest>(&parsed);
    if (!req) break;  // a torn tail or bytes that are not a record
    pos += req->consumed;
    Argv& a = req->args;
    if (first) {
      first = false;
      if (a.size() != 2 || a[0] != kEpoch || parse_u64(a[1]) != epoch) return Loaded{};
      out.epoch_matched = true;
      out.valid_length = pos;
      continue;
    }
    JournalRecord r;
    if (a.size() == 2 && a[0] == kFlush) {
      r.kind = JournalRecord::Kind::Flush;
      r.key = a[1];
    } else if (a.size() == 2 && a[0] == kKeyDel) {
      r.kind = JournalRecord::Kind::KeyDel;
      r.key = a[1];
    } else if (a.size() == 3 && a[0] == kKeySet) {
      r.kind = JournalRecord::Kind::KeySet;
      r.key = a[1];
      auto e = entry_from_json(a[2]);
      if (e) {
        r.value = std::move(e->data);
        r.expires_at = e->expires_at;
      }
    } else {
      r.kind = JournalRecord::Kind::Argv;
      r.argv = std::move(a);
    }
    const bool opens = r.kind == JournalRecord::Kind::Argv && r.argv.size() == 1 && r.argv[0] == "MULTI";
    const bool closes = r.kind == JournalRecord::Kind::Argv && r.argv.size() == 1 && r.argv[0] == "EXEC";
    if (opens || closes || (r.kind == JournalRecord::Kind::Argv && journal_time_of(r.argv))) block.reset();
    if (opens) block = out.records.size();
    out.records.push_back(std::move(r));
    if (!block) out.valid_length = pos;
  }
  if (block) out.records.resize(*block);
  return out;
}

}  // namespace tarvik::cache
