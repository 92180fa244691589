#pragma once

// Document lengths as of one generation of the search store, kept between queries so that
// scoring a posting need not read and decode its document.
//
// Every entry is the length the document has at the cache's generation. Only commits move a
// store's generation, so the entries stay right for readers at that generation. The index's own
// write transactions report the documents they touched (advance), which keeps the rest of the
// entries for the next generation; a reader that meets a generation the cache has not been told
// about (a commit made through the store handle directly) empties it first. Readers of an older
// generation neither use nor fill it.
//
// The entries are a sorted array shared with the readers, who walk it beside postings that
// come in id order; changes replace the array.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::search::detail {

class LengthCache {
 public:
  // What a query keeps of a document's length: the stored length, or none when the document
  // is missing or does not decode (the query then counts it at the average length).
  using Length = std::optional<std::uint32_t>;
  struct Entry {
    std::string id;
    Length length;
  };
  using Entries = std::vector<Entry>;  // ascending id, no id twice

  // Entries kept at most; past this, lengths are still answered but no longer added.
  static constexpr std::size_t max_entries = 250000;

  // The entries for a reader at `generation`; null when the cache is past it.
  std::shared_ptr<const Entries> entries_for(std::uint64_t generation);
  // Lengths read at `generation` (ascending id), kept only while the cache is at it.
  void store(std::uint64_t generation, const Entries& read);
  // A commit of the index's own that took the store from `from` to `to` and wrote only the
  // documents named.
  void advance(std::uint64_t from, std::uint64_t to, std::vector<std::string> touched);

 private:
  // Brings the cache to a reader's generation; false when the reader is older than the cache.
  bool meet(std::uint64_t generation);

  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const Entries> entries_ = std::make_shared<const Entries>();
};

// Walks an Entries array forward for ids asked in ascending order.
class LengthCursor {
 public:
  explicit LengthCursor(const LengthCache::Entries* entries) : entries_(entries) {}
  // The entry of `id`, or null; ids must not go down between calls.
  const LengthCache::Entry* find(std::string_view id);

 private:
  const LengthCache::Entries* entries_;
  std::size_t at_ = 0;
};

}  // namespace tarvik::search::detail
