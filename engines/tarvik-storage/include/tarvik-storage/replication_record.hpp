#pragma once

// What a primary tells its replicas, one record at a time: the captured changes of one commit
// of one store, a new database with a copy of its store, or a dropped database.
//
// Encoding, all integers little-endian, texts and byte strings as a u32 length and the bytes:
//   0  u64 lsn
//   8  u8  kind: 1 changes, 2 created, 3 dropped
//   9  database name
//   kind 1: u64 commit, u32 count, then per change a u8 (1 put, 2 delete), tree, key, and for a
//           put the value
//   kind 2: u64 commit, the store copy
// Bytes after the last field are ignored. Every failure to decode is XX001.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvik-values/sql_error.hpp"
#include "vellistor/store.hpp"

namespace tarvik::inline storage {

using StoreChange = vellistor::TreeChange;

struct DatabaseChanges {
  std::string database;  // "system" for the system store
  std::uint64_t commit = 0;
  std::vector<StoreChange> changes;
  bool operator==(const DatabaseChanges&) const = default;
};
struct DatabaseCreated {
  std::string database;
  std::uint64_t commit = 0;
  std::string copy;  // a compacted copy of the new store's file
  bool operator==(const DatabaseCreated&) const = default;
};
struct DatabaseDropped {
  std::string database;
  bool operator==(const DatabaseDropped&) const = default;
};

struct ReplicationRecord {
  std::uint64_t lsn = 0;
  std::variant<DatabaseChanges, DatabaseCreated, DatabaseDropped> body;
  bool operator==(const ReplicationRecord&) const = default;

  const std::string& database() const;
  std::string encode() const;
  static std::expected<ReplicationRecord, SqlError> decode(std::string_view bytes);
  // What the record counts against the log's byte budget: not its encoded length, but 64, plus
  // 16 and the lengths of tree, key and value per change, plus the length of a copy.
  std::uint64_t accounted_size() const;
};

// A cursor over received bytes, shared by the record and snapshot decoders. Every read that
// runs past the end is XX001 "a replication record is cut short".
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes, std::size_t pos = 0) : bytes_(bytes), pos_(pos) {}

  std::expected<std::uint8_t, SqlError> read_u8();
  std::expected<std::uint32_t, SqlError> read_u32();
  std::expected<std::uint64_t, SqlError> read_u64();
  // A u32 length and that many bytes of UTF-8.
  std::expected<std::string, SqlError> read_name();
  // A u32 length and that many bytes.
  std::expected<std::string, SqlError> read_bytes();
  // Exactly n bytes.
  std::expected<std::string, SqlError> read_exact(std::uint64_t n);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_;
};

SqlError record_cut_short();

// Little-endian appenders of the replication formats.
void put_u32le(std::string& out, std::uint32_t v);
void put_u64le(std::string& out, std::uint64_t v);

}  // namespace tarvik::storage
