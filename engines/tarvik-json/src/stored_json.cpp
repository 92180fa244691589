#include "tarvik-json/stored_json.hpp"

#include <cstring>
#include <new>

#include "tarvik-json/reader.hpp"

namespace tarvik::inline json {

StoredJson::StoredJson(std::string_view text) {
  void* at = ::operator new(sizeof(Block) + text.size());
  block_ = ::new (at) Block{{1}, text.size(), {nullptr}};
  std::memcpy(const_cast<char*>(chars(block_)), text.data(), text.size());
}

void StoredJson::release(Block* b) {
  // The last holder alone can see a count of one, so it need not count down.
  if (b->refs.load(std::memory_order_acquire) != 1 && b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete b->tree.load(std::memory_order_acquire);
  b->~Block();
  ::operator delete(b);
}

const JsonValue& StoredJson::build_tree() const {
  static const JsonValue kNull;
  if (!block_) return kNull;
  // Built in its final place. The text is in the writer's form, so it reads, whole and with
  // nothing after it; should it not, the cell reads as null rather than failing where no
  // failure can be reported.
  auto* built = new JsonValue();
  JsonReader r(text());
  if (!r.read_value_into(*built)) built->set_null();
  const JsonValue* expected = nullptr;
  // Of two threads that build at once, the first to install its structure wins.
  if (block_->tree.compare_exchange_strong(expected, built, std::memory_order_acq_rel, std::memory_order_acquire))
    return *built;
  delete built;
  return *expected;
}

}  // namespace tarvik::json
