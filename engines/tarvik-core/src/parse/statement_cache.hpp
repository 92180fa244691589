#pragma once

// The parsed statements of recently seen SQL texts, so that a text sent again (a client's
// repeated query, a prepared statement, a stored view's query) skips the grammar; and, beside
// them, the parsed statement of recently seen shapes (texts with their plain literals cut out,
// see tarvik-sql/literal_shape.hpp), so that a client that writes ever new values into one
// text skips it too.
//
// A parsed statement depends on its text alone: names are resolved, tables loaded and types
// checked when the statement runs, never while it is parsed. So an entry stays right across
// every change of the schema, and nothing has to be invalidated. What its runs keep with it
// (exec/select/point_plan.hpp) serves only while the table it was made from is unchanged.
//
// Bounded in two ways: at most `capacity` texts, least recently used first out, and no text
// longer than `max_text` (bulk loads are seldom repeated, and would push out the rest).
// Only successful parses are kept. Safe to use from every thread.

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exec/dml/insert_plan.hpp"
#include "exec/dml/update_plan.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-sql/ast.hpp"
#include "tarvik-sql/literal_shape.hpp"

namespace tarvik::core {

template <class T>
class TextCache {
 public:
  using Entry = std::shared_ptr<const T>;

  TextCache(std::size_t capacity, std::size_t max_text) : capacity_(capacity), max_text_(max_text) {}

  // The entry kept for `text`, or null. Lookups share the lock, so that threads that run the
  // same text at once never queue on each other: a hit only marks its slot as used, and the
  // order is brought up to date by the next insert that has to push a text out.
  Entry find(std::string_view text) {
    if (!keeps(text)) return nullptr;
    std::shared_lock lock(mutex_);
    auto it = index_.find(text);
    if (it == index_.end()) return nullptr;
    Slot& slot = *it->second;
    if (!slot.used.load(std::memory_order_relaxed)) slot.used.store(true, std::memory_order_relaxed);
    return slot.entry;
  }

  void insert(std::string_view text, Entry entry) {
    if (!keeps(text) || !entry) return;
    std::unique_lock lock(mutex_);
    if (auto it = index_.find(text); it != index_.end()) {
      it->second->entry = std::move(entry);
      it->second->used.store(false, std::memory_order_relaxed);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (order_.size() >= capacity_) evict_one();
    order_.emplace_front(std::string(text), std::move(entry));
    // The key views the slot's own copy of the text, which a list node never moves.
    index_.emplace(order_.front().text, order_.begin());
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return order_.size();
  }
  bool keeps(std::string_view text) const { return capacity_ > 0 && text.size() <= max_text_; }

 private:
  struct Slot {
    Slot(std::string t, Entry e) : text(std::move(t)), entry(std::move(e)) {}
    std::string text;
    Entry entry;
    std::atomic<bool> used{false};  // found since it last moved to the front
  };
  using Order = std::list<Slot>;  // most recently used first, once the used slots have moved

  // The least recently used text goes: slots found since they last moved come to the front
  // first, as a lookup would have moved them, and the last one that nobody found is dropped.
  void evict_one() {
    while (order_.back().used.load(std::memory_order_relaxed)) {
      auto last = std::prev(order_.end());
      last->used.store(false, std::memory_order_relaxed);
      order_.splice(order_.begin(), order_, last);
    }
    index_.erase(order_.back().text);
    order_.pop_back();
  }

  std::size_t capacity_;
  std::size_t max_text_;
  mutable std::shared_mutex mutex_;
  Order order_;
  std::unordered_map<std::string_view, typename Order::iterator> index_;  // views into order_'s texts
};

class StatementCache : public TextCache<std::vector<ParsedStatement>> {
 public:
  using TextCache::TextCache;
  // The cache behind parse_sql_statements.
  static StatementCache& shared();
};

// What one shape parses to. A shape whose literals are not generic (one that the grammar
// folds into something else, or reads as part of a name or a type) is kept too, so that it is
// not examined again; its texts are parsed and kept by their whole text.
struct ShapedStatement {
  bool generic = false;
  StatementKind kind = StatementKind::Other;
  std::shared_ptr<const sql::Statement> tree;  // parsed from a text whose literals were these
  std::vector<sql::ShapeLiteral> literals;
  std::size_t parameters = 0;  // as ParsedStatement::parameters
  // As the ParsedStatement members of those names: a literal changes none of them.
  bool writes = false;
  std::vector<std::string> tables;
  bool returns_rows = true;
  std::vector<std::string> warnings;
  // The plans for writes its texts share: each text is run once, so a plan kept with a text's
  // own tree would never serve.
  mutable dml::UpdatePlans update_plans;
  mutable dml::InsertPlans insert_plans;
};

class ShapeCache : public TextCache<ShapedStatement> {
 public:
  using TextCache::TextCache;
  static ShapeCache& shared();
};

}  // namespace tarvik::core
