#pragma once

// The parsed statements of recently seen SQL texts, so that a text sent again (a client's
// repeated query, a prepared statement, a stored view's query) skips the grammar.
//
// A parsed statement depends on its text alone: names are resolved, tables loaded and types
// checked when the statement runs, never while it is parsed. So an entry stays right across
// every change of the schema, and nothing has to be invalidated.
//
// Bounded in two ways: at most `capacity` texts, least recently used first out, and no text
// longer than `max_text` (bulk loads are seldom repeated, and would push out the rest).
// Only successful parses are kept. Safe to use from every thread.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvik-core/storage/statements.hpp"

namespace tarvik::core {

class StatementCache {
 public:
  using Entry = std::shared_ptr<const std::vector<ParsedStatement>>;

  StatementCache(std::size_t capacity, std::size_t max_text) : capacity_(capacity), max_text_(max_text) {}

  // The statements kept for `text`, or null.
  Entry find(std::string_view text);
  void insert(std::string_view text, Entry statements);

  std::size_t size() const;
  bool keeps(std::string_view text) const { return capacity_ > 0 && text.size() <= max_text_; }

  // The cache behind parse_sql_statements.
  static StatementCache& shared();

 private:
  struct Slot {
    std::string text;
    Entry statements;
  };
  using Order = std::list<Slot>;  // most recently used first

  std::size_t capacity_;
  std::size_t max_text_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> index_;  // views into order_'s texts
};

}  // namespace tarvik::core
