// Which key a stream file's records are sealed under, judged without changing the file.

#include <string_view>
#include <vector>

#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

namespace {

// Record trees: "p:<topic>:<partition>", and "s:<stream>" of the older layout, whose keys are
// the same eight-byte offsets and whose values are sealed under them alike.
std::optional<std::string> record_tree_topic(std::string_view tree) {
  // The older layout has no partition part, so everything after "s:" is the topic, colons
  // included.
  if (tree.starts_with("s:")) return std::string(tree.substr(2));
  if (!tree.starts_with("p:")) return std::nullopt;
  tree.remove_prefix(2);
  // The last colon is the one before the partition, so a topic may hold colons itself: "p:a:b:0"
  // gives "a:b".
  const auto colon = tree.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(tree.substr(0, colon));
}

}  // namespace

// Tries one stored record of each record tree and returns the topic of the first tree whose record
// `cipher` cannot open, or nothing when every tree passes. Only a read transaction is used.
StreamResult<std::optional<std::string>> topic_sealed_otherwise(const std::string& path, const ValueSealer& cipher) {
  auto store = vellistor::Store::open_path(path);
  if (!store) return std::unexpected(storage_error(store.error()));
  auto rd = store->begin_read();
  std::vector<std::pair<std::string, std::string>> trees;  // tree, topic
  auto listed = rd.scan("directory", vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                        [&](std::string_view name, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                          if (auto topic = record_tree_topic(name)) trees.emplace_back(std::string(name), std::move(*topic));
                          return false;
                        });
  if (!listed) return std::unexpected(storage_error(listed.error()));
  for (const auto& [tree, topic] : trees) {
    // A tree with no entries never reaches the callback and so counts as opening.
    bool opens = true;
    auto first = rd.scan(tree, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                         [&](std::string_view key, const vellistor::ValueRef& value) -> vellistor::Result<bool> {
                           // A failed read comes back as a storage error through the scan, and is
                           // not mistaken for a record sealed under another key.
                           const std::string stored = TARVIK_TRY(rd.read_value(value));
                           opens = cipher
                                       .open(ByteView(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()),
                                             ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()))
                                       .has_value();
                           // Returning true ends the scan, so the first entry decides for its
                           // whole tree.
                           return true;
                         });
    if (!first) return std::unexpected(storage_error(first.error()));
    if (!opens) return topic;
  }
  return std::nullopt;
}

}  // namespace tarvik::stream
