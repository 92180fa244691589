#pragma once

// Walking the records of a partition's record tree, whichever form each entry has (one record
// or a run, record_entry.hpp), in a read snapshot or inside a write transaction alike.

#include <optional>
#include <string>

#include "tarvik-stream/log.hpp"
#include "tarvik-stream/record_entry.hpp"

namespace tarvik::stream::detail {

// A record-tree key as an offset; a key of any other length than 8 counts as offset 0.
inline std::int64_t key_offset(std::string_view key) {
  if (key.size() != 8) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : key) v = v << 8 | c;
  return static_cast<std::int64_t>(v);
}

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The key of the entry that holds `offset` when one does: the greatest key not above it.
template <class Txn>
StreamResult<std::optional<std::int64_t>> floor_entry(Txn& txn, const std::string& tree, std::int64_t offset) {
  std::optional<std::int64_t> found;
  vellistor::ScanOptions back;
  back.reverse = true;
  auto scanned = txn.scan(tree, vellistor::KeyBound::unbounded(), vellistor::KeyBound::included(offset_key(offset)),
                          [&](std::string_view key, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                            found = key_offset(key);
                            return true;
                          },
                          back);
  if (!scanned) return std::unexpected(storage_error(scanned.error()));
  return found;
}

// Visits every record at `from` or above in offset order, decoded, as visit(record, key of its
// entry), until the visitor returns true. The first record that cannot be opened or decoded
// ends the walk with its error.
template <class Txn, class Visit>
StreamResult<void> scan_records(const StreamLog& log, Txn& txn, const std::string& tree, std::int64_t from,
                                Visit&& visit) {
  const std::int64_t start = TARVIK_TRY(floor_entry(txn, tree, from)).value_or(from);
  std::optional<StreamError> failure;
  Bytes plain, scratch;
  auto scanned = txn.scan(
      tree, vellistor::KeyBound::included(offset_key(start)), vellistor::KeyBound::unbounded(),
      [&](std::string_view key, const vellistor::ValueRef& value) -> vellistor::Result<bool> {
        // An inline value is read where it lies; only a chained one is gathered.
        std::string chained;
        std::string_view stored = value.bytes;
        if (!value.is_inline()) stored = chained = TARVIK_TRY(txn.read_value(value));
        const std::int64_t first = key_offset(key);
        auto opened = log.open_entry(key, stored, plain);
        if (!opened) {
          failure = opened.error();
          return true;
        }
        bool stop = false;
        auto walked = for_each_entry_record(first, *opened, scratch, [&](std::int64_t off, ByteView bytes) {
          if (off < from) return false;
          auto rec = decode_stored_record(off, bytes);
          if (!rec) {
            failure = rec.error();
            return stop = true;
          }
          return stop = visit(std::move(*rec), first);
        });
        if (!walked) {
          failure = walked.error();
          return true;
        }
        return stop;
      });
  if (!scanned) return std::unexpected(storage_error(scanned.error()));
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace tarvik::stream::detail
