#pragma once

// A json value kept as its compact text, the way a stored row holds it. Rows are mostly read
// to be sent on or written back, which needs the text and not the structure, so the
// structure is built only when something asks for it, and then kept.
//
// The text is always exactly what the writer writes for the value the reader makes of it
// (see writer_form_end), so the text and the structure can never tell different stories:
// writing the structure gives the text back byte for byte.
//
// Copies share one immutable block holding the text and, once built, the structure: a copy
// is a count, and the structure may be asked for from several threads at once.

#include <atomic>
#include <cstddef>
#include <string_view>
#include <utility>

#include "tarvik-json/value.hpp"

namespace tarvik::inline json {

class StoredJson {
 public:
  // `text` must be in the writer's form.
  explicit StoredJson(std::string_view text);
  StoredJson(const StoredJson& o) noexcept : block_(o.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  StoredJson(StoredJson&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  StoredJson& operator=(StoredJson o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~StoredJson() {
    if (block_) release(block_);
  }

  // A moved-from cell reads as the JSON null.
  std::string_view text() const { return block_ ? std::string_view(chars(block_), block_->size) : "null"; }
  const JsonValue& tree() const {
    if (block_)
      if (const JsonValue* t = block_->tree.load(std::memory_order_acquire)) return *t;
    return build_tree();
  }

 private:
  struct Block {
    std::atomic<std::size_t> refs;
    std::size_t size;
    std::atomic<const JsonValue*> tree;
  };
  // The text follows its block in the same allocation.
  static const char* chars(const Block* b) { return reinterpret_cast<const char*>(b + 1); }
  static void release(Block* b);
  const JsonValue& build_tree() const;

  Block* block_;
};

}  // namespace tarvik::json
