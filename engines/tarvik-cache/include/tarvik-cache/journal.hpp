#pragma once

// The journal beside a cache file: an append-only run of RESP2 arrays of bulk strings whose
// first is the epoch record tying it to the snapshot it continues. Opening replays the records
// of the same epoch on top of the snapshot.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-cache/state.hpp"

namespace tarvik::cache {

enum class FsyncMode : std::uint8_t { Always, EverySec, No };
std::optional<FsyncMode> fsync_mode_from_name(std::string_view name);

class FileJournal final : public Journal {
 public:
  static std::expected<std::unique_ptr<FileJournal>, std::string> open(const std::string& path,
                                                                       FsyncMode mode);
  ~FileJournal() override;

  std::expected<void, std::string> append(const JournalRecord& record) override;
  std::expected<void, std::string> append_argv(const Argv& argv) override;
  void queue_argv(const Argv& argv) override;
  // Cuts the file to nothing and writes the epoch record of `epoch`, then the bytes that were
  // appended after offset `keep_from` (records written while a snapshot was being saved, which
  // the snapshot does not hold). Durable after the next sync() or sync_data().
  std::expected<void, std::string> restart(std::uint64_t epoch, std::uint64_t keep_from);
  // Only waits for the disk to hold what was written: it touches no state of the journal, so
  // it may run without the cache's lock, while commands append.
  std::expected<void, std::string> sync_data() const;

  // A snapshot's switch to the journal of its new epoch. The records from the snapshot's mark
  // on go to a journal of their own, "<journal>.new", begun at the mark; the snapshot's epoch
  // is committed into the cache file after that, and only then does the new journal take the
  // old one's name. A process killed anywhere in between leaves two files that together hold
  // every acknowledged record, and recover_switch() (run before opening) makes one of them.
  //   switch_prepare (without the lock): creates the new journal with its epoch record, durable;
  //   switch_over (under the lock, at the mark): writes what waits and appends to the new file;
  //   switch_finish (without the lock, once the epoch is committed): renames it over the old;
  //   switch_back (under the lock, when the snapshot failed): joins the two files again into
  //     the journal of the old epoch, so the next snapshot starts from one file.
  // A switch that could not finish or go back is tried again by the next snapshot's begin.
  std::expected<void, std::string> switch_prepare(std::uint64_t epoch);
  std::expected<void, std::string> switch_over();
  std::expected<void, std::string> switch_finish();
  std::expected<void, std::string> switch_back();
  // Whether a switch is under way (over, and not yet finished or gone back).
  bool switching() const { return switch_.old_fd >= 0; }
  std::uint64_t switch_epoch() const { return switch_.epoch; }
  // Completes or undoes a switch that a crash cut short, leaving `path` as the one journal of
  // the cache file's epoch `epoch`: a new journal of that epoch replaces the old one; a new
  // journal of the next epoch (the snapshot's commit never happened) is joined behind it.
  static std::expected<void, std::string> recover_switch(const std::string& path, std::uint64_t epoch);
  // Writes the records waiting in memory, then makes the file durable.
  std::expected<void, std::string> sync();
  // sync() in two steps, so the wait for the disk does not hold the cache's lock:
  //   begin (under the lock): writes the records waiting in memory and answers a descriptor
  //     of the file's own (-1 when nothing waits to be made durable);
  //   wait_for_disk (without the lock): waits for the disk and closes that descriptor;
  //   synced (under the lock): counts what that wait made durable, unless the journal
  //     restarted meanwhile.
  struct SyncTicket {
    int fd = -1;
    std::uint64_t bytes = 0;
    std::uint64_t restarts = 0;
  };
  std::expected<SyncTicket, std::string> begin_sync();
  static std::expected<void, std::string> wait_for_disk(const SyncTicket& t);
  void synced(const SyncTicket& t);
  // Writes the records waiting in memory, without waiting for the disk.
  std::expected<void, std::string> flush();
  // Drops a torn tail: the file ends after its last complete record.
  std::expected<void, std::string> truncate_to(std::uint64_t length);

  bool always() const override { return mode_ == FsyncMode::Always; }
  void defer_writes(bool on) override { deferred_ = on; }
  std::expected<void, std::string> hand_over() override { return flush(); }
  void set_mode(FsyncMode m) { mode_ = m; }
  // Bytes of every record appended, those still waiting in memory included.
  std::uint64_t size() const { return written_ + pending_.size(); }
  std::uint64_t size_bytes() const override { return size(); }
  std::uint64_t records_since_restart() const override { return records_; }
  std::uint64_t unsynced() const { return unsynced_; }
  // Bytes of records appended and not yet written to the file.
  std::uint64_t pending_bytes() const { return pending_.size(); }
  const std::string& path() const { return path_; }

  static std::expected<std::optional<std::uint64_t>, std::string> read_epoch(const std::string& path);

  struct Loaded {
    std::vector<JournalRecord> records;  // without the epoch record
    std::uint64_t valid_length = 0;      // bytes up to the last complete record outside an open MULTI
    bool epoch_matched = false;
  };
  static std::expected<Loaded, std::string> load(const std::string& path, std::uint64_t epoch);

 private:
  // Deferred records wait in memory up to this many bytes before a write.
  static constexpr std::size_t kFlushAt = 64 * 1024;

  FileJournal(std::string path, int fd, std::uint64_t size, FsyncMode mode)
      : path_(std::move(path)), fd_(fd), written_(size), mode_(mode) {}
  std::expected<void, std::string> write_all(std::string_view bytes);
  // Writes a record already encoded into pending_ (or, under "always", into scratch_record_).
  std::expected<void, std::string> appended(bool direct);

  std::string path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;  // bytes in the file
  std::string pending_;        // records appended and not yet written
  std::string scratch_record_, scratch_json_;
  struct Switch {
    std::uint64_t epoch = 0;
    int new_fd = -1;             // the new journal, prepared and not yet written to
    std::uint64_t head_size = 0;  // its epoch record
    int old_fd = -1;             // the old journal once the switch is over, frozen
    std::uint64_t old_size = 0, old_records = 0;
  } switch_;
  std::uint64_t unsynced_ = 0;
  std::uint64_t restarts_ = 0;  // restarts and switches: a sync begun before one counts nothing after it
  std::uint64_t records_ = 0;
  FsyncMode mode_;
  bool deferred_ = false;
};

// The array of byte strings a record is written as.
Argv journal_record_strings(const JournalRecord& r);

// The record that gives the time, in ms since 1970, of the commands whose records follow it
// (a zero byte and "time", then the decimal time); and its reading, none for any other record.
Argv journal_time_record(std::uint64_t now_ms);
std::optional<std::uint64_t> journal_time_of(const Argv& argv);

}  // namespace tarvik::cache
