/*
 * Turns replication records into bytes and back, in a fixed little-endian layout. encode writes
 * lsn, a kind byte and then the fields of that kind; decode walks the same fields in the same
 * order through RecordReader, so the two must change together. RecordReader checks how many bytes
 * are left before it reads, and a short, unknown or malformed record comes back as a
 * data-corrupted error, not as a partial record.
 */
#include "tarvik-storage/replication_record.hpp"

#include <algorithm>

#include "tarvik-base/try.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

// These tags are part of the encoded form, so changing a number makes records already encoded
// unreadable, or read as another kind. Kinds and changes are numbered separately: a 1 is told
// apart only by where it stands.
constexpr std::uint8_t kind_changes = 1;
constexpr std::uint8_t kind_created = 2;
constexpr std::uint8_t kind_dropped = 3;
constexpr std::uint8_t change_put = 1;
constexpr std::uint8_t change_delete = 2;
// Room reserved before reading a change list, whatever its count says: a forged count must not
// make a large allocation before the bytes run out.
constexpr std::size_t reserve_limit = 65536;

SqlError damaged(std::string text) { return SqlError{sqlstate::data_corrupted, std::move(text)}; }

void put_text(std::string& out, std::string_view s) {
  put_u32le(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

}  // namespace

SqlError record_cut_short() { return damaged("a replication record is cut short"); }

// Lowest byte first: 0x01020304 is appended as 04 03 02 01.
void put_u32le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::expected<std::uint8_t, SqlError> RecordReader::read_u8() {
  if (remaining() < 1) return std::unexpected(record_cut_short());
  return static_cast<std::uint8_t>(bytes_[pos_++]);
}

std::expected<std::uint32_t, SqlError> RecordReader::read_u32() {
  if (remaining() < 4) return std::unexpected(record_cut_short());
  std::uint32_t v = 0;
  // Bytes go through unsigned first, since where char is signed 0xFF would stand for -1 and not
  // 255.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(bytes_[pos_ + i])} << (8 * i);
  pos_ += 4;
  return v;
}

std::expected<std::uint64_t, SqlError> RecordReader::read_u64() {
  if (remaining() < 8) return std::unexpected(record_cut_short());
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(bytes_[pos_ + i])} << (8 * i);
  pos_ += 8;
  return v;
}

std::expected<std::string, SqlError> RecordReader::read_exact(std::uint64_t n) {
  // Compared in 64 bits before any narrowing, so that a huge n fails here and pos_ never passes
  // the end.
  if (n > remaining()) return std::unexpected(record_cut_short());
  std::string out(bytes_.substr(pos_, static_cast<std::size_t>(n)));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

std::expected<std::string, SqlError> RecordReader::read_bytes() {
  auto n = read_u32();
  if (!n) return std::unexpected(n.error());
  return read_exact(*n);
}

// Names must be valid UTF-8, while keys and values go through read_bytes and may hold any bytes.
std::expected<std::string, SqlError> RecordReader::read_name() {
  auto s = read_bytes();
  if (s && !valid_utf8(*s)) return std::unexpected(damaged("a replication record has a malformed name"));
  return s;
}

const std::string& ReplicationRecord::database() const {
  return std::visit([](const auto& b) -> const std::string& { return b.database; }, body);
}

std::string ReplicationRecord::encode() const {
  std::string out;
  out.reserve(64);
  put_u64le(out, lsn);
  if (const auto* c = std::get_if<DatabaseChanges>(&body)) {
    out.push_back(static_cast<char>(kind_changes));
    put_text(out, c->database);
    put_u64le(out, c->commit);
    put_u32le(out, static_cast<std::uint32_t>(c->changes.size()));
    for (const StoreChange& ch : c->changes) {
      const bool put = ch.kind == StoreChange::Kind::Put;
      out.push_back(static_cast<char>(put ? change_put : change_delete));
      put_text(out, ch.tree);
      put_text(out, ch.key);
      // A delete carries no value, not even an empty one, and decode skips the field on the same
      // condition.
      if (put) put_text(out, ch.value);
    }
  } else if (const auto* cr = std::get_if<DatabaseCreated>(&body)) {
    out.push_back(static_cast<char>(kind_created));
    put_text(out, cr->database);
    put_u64le(out, cr->commit);
    put_text(out, cr->copy);
  } else {
    out.push_back(static_cast<char>(kind_dropped));
    // The two other alternatives are ruled out above, so std::get finds DatabaseDropped; it would
    // throw for an alternative added to body without a branch of its own.
    put_text(out, std::get<DatabaseDropped>(body).database);
  }
  return out;
}

std::expected<ReplicationRecord, SqlError> ReplicationRecord::decode(std::string_view bytes) {
  // Eight bytes of lsn and one of kind: with nine present, the two reads below cannot fail and are
  // dereferenced unchecked.
  if (bytes.size() < 9) return std::unexpected(record_cut_short());
  RecordReader r(bytes);
  ReplicationRecord rec;
  rec.lsn = *r.read_u64();
  const std::uint8_t kind = *r.read_u8();
  switch (kind) {
    case kind_changes: {
      DatabaseChanges c;
      c.database = TARVIK_TRY(r.read_name());
      c.commit = TARVIK_TRY(r.read_u64());
      std::uint32_t count = 0;
      count = TARVIK_TRY(r.read_u32());
      c.changes.reserve(std::min<std::size_t>(count, reserve_limit));
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t which = 0;
        which = TARVIK_TRY(r.read_u8());
        if (which != change_put && which != change_delete)
          return std::unexpected(damaged("unknown change in a replication record"));
        StoreChange ch;
        ch.kind = which == change_put ? StoreChange::Kind::Put : StoreChange::Kind::Delete;
        ch.tree = TARVIK_TRY(r.read_name());
        ch.key = TARVIK_TRY(r.read_bytes());
        if (which == change_put) ch.value = TARVIK_TRY(r.read_bytes());
        c.changes.push_back(std::move(ch));
      }
      rec.body = std::move(c);
      break;
    }
    case kind_created: {
      DatabaseCreated c;
      c.database = TARVIK_TRY(r.read_name());
      c.commit = TARVIK_TRY(r.read_u64());
      c.copy = TARVIK_TRY(r.read_bytes());
      rec.body = std::move(c);
      break;
    }
    case kind_dropped: {
      DatabaseDropped d;
      d.database = TARVIK_TRY(r.read_name());
      rec.body = std::move(d);
      break;
    }
    default:
      return std::unexpected(damaged("unknown replication record"));
  }
  return rec;
}

// An estimate with flat overheads, not the encoded length. One put with a 4-byte tree, a 10-byte
// key and a 100-byte value counts 64 + 16 + 114 = 194; deleting that key counts 94, and a dropped
// database 64.
std::uint64_t ReplicationRecord::accounted_size() const {
  std::uint64_t size = 64;
  if (const auto* c = std::get_if<DatabaseChanges>(&body)) {
    for (const StoreChange& ch : c->changes)
      size += 16 + ch.tree.size() + ch.key.size() + (ch.kind == StoreChange::Kind::Put ? ch.value.size() : 0);
  } else if (const auto* cr = std::get_if<DatabaseCreated>(&body)) {
    size += cr->copy.size();
  }
  return size;
}

}  // namespace tarvik::storage
