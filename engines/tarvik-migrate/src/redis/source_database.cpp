/*
 * Sends each key's commands to the connection that serves it, and holds the SCAN and EXISTS
 * helpers shared by the local and source sides. SourceDatabase::open connects to the probe's
 * targets in order, so a slot range's target is also an index into connections_. Batches are
 * grouped by target and their answers put back at the callers' positions. A scan finishes one
 * connection before it starts the next, with ScanState carrying the place between calls.
 */
#include "redis/source_database.hpp"

#include <array>

namespace tarvik::inline migrate {
namespace {

// Entry i is the CRC of the single byte i, worked out at compile time. For i = 1 the value starts
// at 0x0100, seven shifts bring it to 0x8000, and the eighth drops the top bit and leaves 0x1021.
constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[i] = c;
  }
  return t;
}();

std::size_t target_of(const std::vector<SlotRange>& slots, std::string_view key) {
  // Without slot ranges every key goes to the first connection and no hash is computed.
  if (slots.empty()) return 0;
  const std::uint16_t s = key_slot(key);
  for (const auto& r : slots)
    if (s >= r.first && s <= r.last) return r.target;
  return 0;
}

}  // namespace

std::uint16_t key_slot(std::string_view key) {
  std::string_view hashed = key;
  // Only the text between the first "{" and the next "}" is hashed, so "{u1}.a" and "{u1}.b" share
  // a slot. With nothing between them, as in "{}x", or no closing brace, the whole key counts.
  if (const auto open = key.find('{'); open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) hashed = key.substr(open + 1, close - open - 1);
  }
  std::uint16_t crc = 0;
  for (const char c : hashed)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ static_cast<unsigned char>(c)) & 0xFF]);
  return crc & 0x3FFF;
}

std::map<std::size_t, std::vector<std::size_t>> group_keys_by_target(const std::vector<SlotRange>& slots,
                                                                    const std::vector<RedisBytes>& keys) {
  std::map<std::size_t, std::vector<std::size_t>> out;
  // Positions are stored instead of keys, in rising order, so that callers can match the answers
  // of each target to their own list.
  for (std::size_t i = 0; i < keys.size(); ++i) out[target_of(slots, keys[i])].push_back(i);
  return out;
}

std::uint32_t database_number(std::string_view table) {
  if (!table.starts_with("db")) return 0;
  auto n = parse_u64(table.substr(2), 0xFFFFFFFFu);
  return n ? static_cast<std::uint32_t>(*n) : 0;
}

std::expected<std::vector<RedisBytes>, std::string> scan_once(CommandRunner& runner, ScanState& state) {
  // COUNT is a hint to the server. A round may bring no keys at all while the cursor shows there
  // is more, so an empty result does not mean the end.
  auto r = runner.query({"SCAN", state.cursor.empty() ? "0" : state.cursor, "COUNT", "1000"});
  if (!r) return std::unexpected(r.error());
  if (!r->is_array()) return std::unexpected("SCAN answered " + describe_reply(*r));
  if (r->elements.size() < 2 || !r->elements[0].is_bulk() || !r->elements[1].is_array())
    return std::unexpected("SCAN's reply has another shape");
  // The cursor moves only once the reply's shape has been checked; a failed call leaves the state
  // where it was.
  state.cursor = r->elements[0].text;
  std::vector<RedisBytes> keys;
  for (const auto& e : r->elements[1].elements)
    if (e.is_bulk()) keys.push_back(e.text);
  return keys;
}

std::expected<std::vector<bool>, std::string> keys_exist_on(CommandRunner& runner, const std::vector<RedisBytes>& keys) {
  std::vector<RedisCommand> cmds;
  cmds.reserve(keys.size());
  for (const auto& k : keys) cmds.push_back({"EXISTS", k});
  std::vector<bool> out;
  if (cmds.empty()) return out;
  auto r = runner.pipeline(cmds);
  if (!r) return std::unexpected(r.error());
  for (const auto& reply : *r) out.push_back(reply.kind == RedisReply::Kind::Int && reply.integer == 1);
  return out;
}

// --- the local side ---

std::expected<std::vector<RedisBytes>, std::string> LocalDatabase::scan_step(ScanState& state) {
  auto keys = scan_once(conn_, state);
  // "0" both starts and ends a SCAN, so the end needs a flag of its own.
  if (keys && state.cursor == "0") state.done = true;
  return keys;
}

std::expected<std::vector<std::optional<KeyDump>>, std::string> LocalDatabase::dump_batch(const std::vector<RedisBytes>& keys) {
  return dump_keys(conn_, keys, true, true);
}

std::expected<void, std::string> LocalDatabase::write_key(const RedisBytes& key, const std::optional<KeyDump>& dump) {
  auto cmds = restore_commands(key, dump);
  if (cmds.empty()) return {};
  return conn_.transaction(cmds);
}

std::expected<void, std::string> LocalDatabase::write_keys(const std::vector<RedisBytes>& keys,
                                                          const std::vector<std::optional<KeyDump>>& dumps) {
  // A key's commands are not split between transactions. With 9990 queued and 20 for the next key,
  // the 9990 are sent first; a key that needs 12000 goes alone in one larger transaction.
  constexpr std::size_t kCommandsPerTransaction = 10000;
  std::vector<RedisCommand> cmds;
  std::vector<std::size_t> key_of;  // per command, the key it re-creates
  auto flush = [&]() -> std::expected<void, std::string> {
    if (cmds.empty()) return {};
    auto r = conn_.transaction_of(cmds);
    cmds.clear();
    // key_of runs parallel to cmds and turns the failed command's index into its key, so it must
    // still be filled when this message is built.
    if (!r) return std::unexpected(lossy_utf8(keys[key_of[r.error().index]]) + ": " + r.error().message);
    key_of.clear();
    return {};
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto mine = restore_commands(keys[i], dumps[i]);
    if (!cmds.empty() && cmds.size() + mine.size() > kCommandsPerTransaction)
      if (auto f = flush(); !f) return f;
    for (auto& c : mine) {
      cmds.push_back(std::move(c));
      key_of.push_back(i);
    }
  }
  return flush();
}

std::expected<std::vector<bool>, std::string> LocalDatabase::keys_exist(const std::vector<RedisBytes>& keys) {
  return keys_exist_on(conn_, keys);
}

// --- the source side ---

std::expected<SourceDatabase, std::string> SourceDatabase::open(const RedisProbe& probe, std::uint32_t n) {
  SourceDatabase db;
  for (const auto& target : probe.targets) {
    auto conn = RedisConn::connect(target);
    if (!conn) return std::unexpected(conn.error());
    // A refused SELECT fails the whole open, since a connection left on another database would
    // read and write the wrong keys.
    if (n != 0) {
      auto r = conn->query({"SELECT", std::to_string(n)});
      if (!r) return std::unexpected(r.error());
      if (r->is_error()) return std::unexpected("SELECT " + std::to_string(n) + ": " + r->text);
    }
    db.connections_.push_back(std::move(*conn));
  }
  db.slots_ = probe.slots;
  db.database_ = n;
  db.absolute_expiry_ = probe.absolute_expiry;
  db.field_expiries_ = probe.field_expiries;
  return db;
}

std::expected<std::vector<RedisReply>, std::string> SourceDatabase::send_to_all(const RedisCommand& command) {
  std::vector<RedisReply> out;
  for (auto& c : connections_) {
    auto r = c.query(command);
    // A failed query ends the loop: the primaries before it have run the command, those after it
    // never get it.
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<std::vector<RedisBytes>, std::string> SourceDatabase::scan_step(ScanState& state) {
  // Covers a state that is already past the last connection, for which there is nothing to ask.
  if (state.index >= connections_.size()) {
    state.done = true;
    return std::vector<RedisBytes>{};
  }
  auto keys = scan_once(connections_[state.index], state);
  if (!keys) return keys;
  // A cursor means something only to the server that gave it, so the next primary starts at "0".
  // With three primaries, done is set when the index goes from 2 to 3.
  if (state.cursor == "0") {
    ++state.index;
    state.cursor = "0";
    if (state.index >= connections_.size()) state.done = true;
  }
  return keys;
}

std::expected<std::vector<std::optional<KeyDump>>, std::string> SourceDatabase::dump_batch(const std::vector<RedisBytes>& keys) {
  std::vector<std::optional<KeyDump>> out(keys.size());
  for (const auto& [target, positions] : group_keys_by_target(slots_, keys)) {
    std::vector<RedisBytes> some;
    some.reserve(positions.size());
    for (auto p : positions) some.push_back(keys[p]);
    auto dumps = dump_keys(connections_[target], some, absolute_expiry_, field_expiries_);
    if (!dumps) return std::unexpected(dumps.error());
    // If keys 0 and 2 belong to one target, its second dump goes to out[2]. The result thus lines
    // up with keys whatever the grouping.
    for (std::size_t i = 0; i < positions.size(); ++i) out[positions[i]] = std::move((*dumps)[i]);
  }
  return out;
}

std::expected<void, std::string> SourceDatabase::write_key(const RedisBytes& key, const std::optional<KeyDump>& dump) {
  auto cmds = restore_commands(key, dump);
  if (cmds.empty()) return {};
  return connections_[target_of(slots_, key)].transaction(cmds);
}

std::expected<std::vector<bool>, std::string> SourceDatabase::keys_exist(const std::vector<RedisBytes>& keys) {
  std::vector<bool> out(keys.size(), false);
  for (const auto& [target, positions] : group_keys_by_target(slots_, keys)) {
    std::vector<RedisBytes> some;
    for (auto p : positions) some.push_back(keys[p]);
    auto exist = keys_exist_on(connections_[target], some);
    if (!exist) return std::unexpected(exist.error());
    for (std::size_t i = 0; i < positions.size(); ++i) out[positions[i]] = (*exist)[i];
  }
  return out;
}

}  // namespace tarvik::migrate
