#pragma once

// Internal faults: conditions the code does not expect (a failing random source, a broken
// invariant). They end the work in hand, never the process: every engine entry point contains
// them with `contain_faults` and answers XX000, so the database handle stays usable.

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::inline storage {

struct InternalFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void internal_fault(const std::string& text) { throw InternalFault(text); }

// Runs `fn` (which returns std::expected<T, SqlError>) and turns any fault raised inside into
// the XX000 answer. Nothing thrown below an entry point leaves it.
template <class Fn>
auto contain_faults(Fn&& fn) -> decltype(fn()) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    return std::unexpected(SqlError::internal(e.what()));
  } catch (...) {
    return std::unexpected(SqlError::internal(""));
  }
}

}  // namespace tarvik::storage
