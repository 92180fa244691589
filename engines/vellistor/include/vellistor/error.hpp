#pragma once

// The page store's failure value. Callers tell failures apart by kind only; the message is
// for people and is the whole text form of the error.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>

#include "vellistor/try.hpp"

namespace vellistor {

enum class StoreErrorKind : std::uint8_t {
  Io = 0,        // the file could not be opened, read, written, flushed or resized
  Damaged = 1,   // a page or header fails its checks, or the structure is inconsistent
  Invalid = 2,   // not a store, an unsupported format, or a request that makes no sense
  Locked = 3,    // another process holds the file open
  TooLarge = 4,  // a key over the length limit
  Failed = 5,    // a commit header write failed; the file must be reopened
  ReadOnly = 6,  // the store is a read-only replica
};

struct StoreError {
  StoreErrorKind kind;
  std::string message;

  StoreError(StoreErrorKind k, std::string m) : kind(k), message(std::move(m)) {}

  static StoreError io(std::string m) { return {StoreErrorKind::Io, std::move(m)}; }
  static StoreError damaged(std::string m) { return {StoreErrorKind::Damaged, std::move(m)}; }
  static StoreError invalid(std::string m) { return {StoreErrorKind::Invalid, std::move(m)}; }

  const std::string& text() const { return message; }
};

inline std::ostream& operator<<(std::ostream& os, const StoreError& e) { return os << e.message; }

template <class T>
using Result = std::expected<T, StoreError>;

// Shorthand for returning a failure: `return fail(StoreError::damaged("..."));`
inline std::unexpected<StoreError> fail(StoreError e) { return std::unexpected(std::move(e)); }

}  // namespace vellistor
