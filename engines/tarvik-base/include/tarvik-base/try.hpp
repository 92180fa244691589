#pragma once

// Propagation of failures carried as std::expected values, shared by every engine.
//
//   auto page = TARVIK_TRY(source.load(n));   // returns the error to the caller on failure
//   TARVIK_TRY(txn.put(tree, key, value));    // std::expected<void, E> works the same way
//
// The error converts to the caller's error type through std::unexpected, so a function may
// return a wider error than the one it propagates when a converting constructor exists.

#include <expected>
#include <utility>

#define TARVIK_TRY(expr)                                          \
  ({                                                              \
    auto&& tarvik_try_result_ = (expr);                           \
    if (!tarvik_try_result_)                                      \
      return std::unexpected(std::move(tarvik_try_result_).error()); \
    std::move(tarvik_try_result_).value();                        \
  })
