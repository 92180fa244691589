#pragma once

// The cache of Lua script bodies that EVAL, EVALSHA and SCRIPT share, kept apart per key
// namespace: a tenant sees only the digests its own connections loaded, so it can neither run
// nor learn of another's scripts. Each namespace holds a bounded number of bodies, and the
// whole cache a bounded number of bytes; past either bound the scripts least recently used go
// first (a client that finds a script gone gets NOSCRIPT and sends EVAL again).

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvik::cache {

class ScriptCache {
 public:
  static constexpr std::size_t kScriptsPerNamespace = 1000;
  static constexpr std::uint64_t kBytes = 64ull << 20;

  // The body under a digest (40 lower-case hex digits) in a namespace; marks it as used.
  const std::string* find(const std::string& ns, const std::string& digest);
  bool contains(const std::string& ns, const std::string& digest) const;
  void add(const std::string& ns, const std::string& digest, std::string body);
  void clear();
  std::size_t size() const { return count_; }
  std::uint64_t bytes() const { return bytes_; }

  struct Item {
    std::string ns, body;
  };
  // Every body with its namespace, least recently used first within a namespace.
  std::vector<Item> items() const;

 private:
  struct Space {
    std::list<std::string> order;  // digests, least recently used first
    struct Entry {
      std::string body;
      std::list<std::string>::iterator at;
    };
    std::unordered_map<std::string, Entry> by_digest;
    std::uint64_t bytes = 0;
  };
  void evict_one(const std::string& ns, Space& space);

  std::unordered_map<std::string, Space> spaces_;
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace tarvik::cache
