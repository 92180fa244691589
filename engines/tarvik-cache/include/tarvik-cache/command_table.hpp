#pragma once

// The command table: one constant row per command the cache knows (250 of them), in the order
// COMMAND lists them. Everything known about a command before it runs comes from its row:
// arity, flags, which arguments are keys, and the group whose handler runs it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-cache/resp.hpp"

namespace tarvik::cache {

enum CommandFlag : std::uint32_t {
  CMD_WRITE = 0x1,
  CMD_READONLY = 0x2,
  CMD_ADMIN = 0x4,
  CMD_FAST = 0x8,
  CMD_PUBSUB = 0x10,
  CMD_CONNECTION = 0x20,
  CMD_BLOCKING = 0x40,
  CMD_EFFECT_JOURNAL = 0x80,
  CMD_ALLOW_OOM = 0x100,
  CMD_DANGEROUS = 0x200,
  CMD_NOSCRIPT = 0x400,
  CMD_LOADING = 0x1000,
  CMD_MOVABLEKEYS = 0x2000,
};

enum class CommandGroup : std::uint8_t {
  Keyspace, String, Hash, List, Set, SortedSet, Stream, Bitmap, HyperLogLog, Geo, PubSub,
  Transaction, Scripting, Connection, Server, Cluster
};

using KeyFunction = std::vector<std::size_t> (*)(const Argv& argv, std::size_t argc);

struct KeySpec {
  std::uint32_t kind = 0;  // 0 none, 1 range, 2 custom
  std::int32_t first = 0, last = 0, step = 0;
  KeyFunction custom_fn = nullptr;

  static constexpr KeySpec none() { return {}; }
  static constexpr KeySpec range(std::int32_t f, std::int32_t l, std::int32_t s) {
    return {1, f, l, s, nullptr};
  }
  static constexpr KeySpec custom(KeyFunction fn) { return {2, 0, 0, 0, fn}; }
};

struct CommandSpec {
  KeySpec key_spec;
  std::string_view name;
  std::string_view summary;
  std::string_view since;
  std::int32_t arity;
  std::uint32_t flags;
  CommandGroup group;

  bool has(std::uint32_t flag) const { return (flags & flag) != 0; }

  // Row by exact lower-case name, or nullptr.
  static const CommandSpec* find(std::string_view lower_name);
  // Row by name in any mix of ASCII capitals and small letters, or nullptr.
  static const CommandSpec* find_ignore_case(std::string_view name);
  // Indexes of the key arguments, ascending, each below argc.
  static std::vector<std::size_t> key_positions(const CommandSpec& row, const Argv& argv,
                                                std::size_t argc);
  // Calls fn with each index key_positions gives, in the same order; rows whose keys are a
  // range allocate nothing.
  template <typename Fn>
  static void for_each_key(const CommandSpec& row, const Argv& argv, std::size_t argc, Fn&& fn) {
    const KeySpec& ks = row.key_spec;
    if (ks.kind == 1) {
      auto n = static_cast<std::int64_t>(argc);
      std::int64_t last = ks.last < 0 ? ks.last + n : ks.last;
      std::int64_t step = ks.step < 2 ? 1 : ks.step;
      for (std::int64_t i = ks.first; i <= last && i < n; i += step) fn(static_cast<std::size_t>(i));
    } else if (ks.kind == 2) {
      for (auto i : key_positions(row, argv, argc)) fn(i);
    }
  }
  static std::vector<std::string_view> flag_names(const CommandSpec& row);
  static std::vector<std::string_view> acl_categories(const CommandSpec& row);
  static std::span<const std::string_view> subcommands(std::string_view lower_name);
};

std::span<const CommandSpec> command_table();

std::vector<std::size_t> numkeys_positions(std::size_t i, const Argv& argv, std::size_t argc);

std::vector<std::size_t> debug_object_keys(const Argv& argv, std::size_t argc);
std::vector<std::size_t> memory_usage_keys(const Argv& argv, std::size_t argc);
std::vector<std::size_t> no_keys(const Argv& argv, std::size_t argc);
std::vector<std::size_t> numkeys_at_1_keys(const Argv& argv, std::size_t argc);
std::vector<std::size_t> numkeys_at_2_keys(const Argv& argv, std::size_t argc);
std::vector<std::size_t> store_then_numkeys_keys(const Argv& argv, std::size_t argc);
std::vector<std::size_t> streams_keys(const Argv& argv, std::size_t argc);
std::vector<std::size_t> sort_store_keys(const Argv& argv, std::size_t argc);
std::vector<std::size_t> georadius_store_keys(const Argv& argv, std::size_t argc);

}  // namespace tarvik::cache
