#include "raft/stored_records.hpp"

#include <array>
#include <optional>

#include "tarvik-core/json/writer.hpp"
#include "vellistor/try.hpp"

namespace tarvik::mesh::raft_json {

using core::JsonError;
using core::JsonReader;
using core::JsonResult;
using core::JsonWriter;

namespace {

void write_bytes(JsonWriter& w, std::string_view bytes) {
  w.begin_array();
  for (unsigned char b : bytes) w.u64(b);
  w.end_array();
}

void write_set(JsonWriter& w, const MemberSet& ids) {
  w.begin_array();
  for (MemberId id : ids) w.u64(id);
  w.end_array();
}

void write_config(JsonWriter& w, const Config& c) {
  w.begin_object();
  w.key("voters");
  write_set(w, c.voters);
  w.key("learners");
  write_set(w, c.learners);
  w.end_object();
}

void write_data(JsonWriter& w, const Data& d) {
  switch (d.kind) {
    case Data::Kind::Noop:
      w.string("Noop");
      return;
    case Data::Kind::Command:
      w.begin_object();
      w.key("Command");
      write_bytes(w, d.command);
      w.end_object();
      return;
    case Data::Kind::Config:
      w.begin_object();
      w.key("Config");
      write_config(w, d.config);
      w.end_object();
      return;
  }
}

// Reads a record whose fields are named in `names`: `field(i)` reads the value of names[i].
// As an object, unknown keys are skipped and a repeated field, or a required one left out,
// fails the read; as an array, the elements are every field's value in order.
template <std::size_t N, class F>
JsonResult<void> read_fields(JsonReader& r, std::string_view expected, const std::array<std::string_view, N>& names,
                             std::size_t optional_mask, F&& field) {
  if (r.peek() == -1) return std::unexpected(r.error("EOF while parsing a value"));
  if (r.peek() == '[') {
    TARVIK_TRY(r.begin_array());
    for (std::size_t i = 0; i < N; ++i) {
      if (!TARVIK_TRY(r.next_element(i == 0)))
        return std::unexpected(r.error("invalid length " + std::to_string(i) + ", expected " + std::string(expected) +
                                       " with " + std::to_string(N) + " elements"));
      TARVIK_TRY(field(i));
    }
    if (TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("trailing characters"));
    return {};
  }
  if (r.peek() != '{') return std::unexpected(r.invalid_type(expected));
  TARVIK_TRY(r.begin_object());
  std::array<bool, N> seen{};
  for (bool first = true;; first = false) {
    auto key = TARVIK_TRY(r.next_key(first));
    if (!key) break;
    std::size_t i = 0;
    while (i < N && names[i] != *key) ++i;
    if (i == N) {
      TARVIK_TRY(r.skip_value());
      continue;
    }
    if (seen[i]) return std::unexpected(r.error("duplicate field `" + std::string(names[i]) + "`"));
    seen[i] = true;
    TARVIK_TRY(field(i));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i] && !(optional_mask & (std::size_t{1} << i)))
      return std::unexpected(r.error("missing field `" + std::string(names[i]) + "`"));
  return {};
}

JsonResult<void> read_array(JsonReader& r, auto&& element) {
  if (r.peek() == -1) return std::unexpected(r.error("EOF while parsing a value"));
  if (r.peek() != '[') return std::unexpected(r.invalid_type("a sequence"));
  TARVIK_TRY(r.begin_array());
  for (bool first = true; TARVIK_TRY(r.next_element(first)); first = false) TARVIK_TRY(element());
  return {};
}

JsonResult<std::string> read_bytes(JsonReader& r) {
  std::string out;
  TARVIK_TRY(read_array(r, [&]() -> JsonResult<void> {
    const char* at = r.position();
    std::uint64_t b = TARVIK_TRY(r.read_u64("u8"));
    if (b > 255) return std::unexpected(r.error_at(at, "invalid value: integer `" + std::to_string(b) + "`, expected u8"));
    out.push_back(static_cast<char>(b));
    return {};
  }));
  return out;
}

JsonResult<MemberSet> read_set(JsonReader& r) {
  MemberSet out;
  TARVIK_TRY(read_array(r, [&]() -> JsonResult<void> {
    out.insert(TARVIK_TRY(r.read_u64()));
    return {};
  }));
  return out;
}

JsonResult<Config> read_config(JsonReader& r) {
  Config c;
  static constexpr std::array<std::string_view, 2> names{"voters", "learners"};
  TARVIK_TRY(read_fields(r, "struct Config", names, 0, [&](std::size_t i) -> JsonResult<void> {
    (i == 0 ? c.voters : c.learners) = TARVIK_TRY(read_set(r));
    return {};
  }));
  return c;
}

JsonResult<Data> read_data(JsonReader& r) {
  static constexpr std::string_view expected = "one of `Noop`, `Command`, `Config`";
  if (r.peek() == '"') {
    std::string name = TARVIK_TRY(r.read_string());
    if (name == "Noop") return Data::noop();
    if (name == "Command" || name == "Config")
      return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
    return std::unexpected(r.error("unknown variant `" + name + "`, expected " + std::string(expected)));
  }
  if (r.peek() != '{') return std::unexpected(r.error("expected value"));
  TARVIK_TRY(r.begin_object());
  auto key = TARVIK_TRY(r.next_key(true));
  if (!key) return std::unexpected(r.error("expected value"));
  Data d;
  if (*key == "Noop") {
    if (!TARVIK_TRY(r.try_null())) return std::unexpected(r.invalid_type("unit"));
  } else if (*key == "Command") {
    d = Data::make_command(TARVIK_TRY(read_bytes(r)));
  } else if (*key == "Config") {
    d = Data::make_config(TARVIK_TRY(read_config(r)));
  } else {
    return std::unexpected(r.error("unknown variant `" + std::string(*key) + "`, expected " + std::string(expected)));
  }
  if (TARVIK_TRY(r.next_key(false))) return std::unexpected(r.error("expected value"));
  return d;
}

JsonResult<Entry> read_entry(JsonReader& r) {
  Entry e;
  static constexpr std::array<std::string_view, 3> names{"term", "index", "data"};
  TARVIK_TRY(read_fields(r, "struct Entry", names, 0, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) e.term = TARVIK_TRY(r.read_u64());
    if (i == 1) e.index = TARVIK_TRY(r.read_u64());
    if (i == 2) e.data = TARVIK_TRY(read_data(r));
    return {};
  }));
  return e;
}

template <class T>
JsonResult<T> decode_whole(std::string_view bytes, JsonResult<T> (*read)(JsonReader&)) {
  JsonReader r(bytes);
  T value = TARVIK_TRY(read(r));
  TARVIK_TRY(r.finish());
  return value;
}

JsonResult<Snapshot> read_snapshot(JsonReader& r) {
  Snapshot s;
  static constexpr std::array<std::string_view, 4> names{"index", "term", "config", "data"};
  TARVIK_TRY(read_fields(r, "struct Snapshot", names, 0, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) s.index = TARVIK_TRY(r.read_u64());
    if (i == 1) s.term = TARVIK_TRY(r.read_u64());
    if (i == 2) s.config = TARVIK_TRY(read_config(r));
    if (i == 3) s.data = TARVIK_TRY(read_bytes(r));
    return {};
  }));
  return s;
}

JsonResult<HardState> read_hard_state(JsonReader& r) {
  HardState h;
  static constexpr std::array<std::string_view, 2> names{"term", "voted_for"};
  TARVIK_TRY(read_fields(r, "struct HardState", names, 0b10, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) h.term = TARVIK_TRY(r.read_u64());
    if (i == 1 && !TARVIK_TRY(r.try_null())) h.voted_for = TARVIK_TRY(r.read_u64());
    return {};
  }));
  return h;
}

}  // namespace

std::string encode_entry(const Entry& e) {
  JsonWriter w;
  w.begin_object();
  w.key("term");
  w.u64(e.term);
  w.key("index");
  w.u64(e.index);
  w.key("data");
  write_data(w, e.data);
  w.end_object();
  return std::move(w).take();
}

std::string encode_snapshot(const Snapshot& s) {
  JsonWriter w(64 + 4 * s.data.size());
  w.begin_object();
  w.key("index");
  w.u64(s.index);
  w.key("term");
  w.u64(s.term);
  w.key("config");
  write_config(w, s.config);
  w.key("data");
  write_bytes(w, s.data);
  w.end_object();
  return std::move(w).take();
}

std::string encode_hard_state(const HardState& h) {
  JsonWriter w;
  w.begin_object();
  w.key("term");
  w.u64(h.term);
  w.key("voted_for");
  if (h.voted_for) {
    w.u64(*h.voted_for);
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).take();
}

JsonResult<Entry> decode_entry(std::string_view bytes) { return decode_whole(bytes, &read_entry); }
JsonResult<Snapshot> decode_snapshot(std::string_view bytes) { return decode_whole(bytes, &read_snapshot); }
JsonResult<HardState> decode_hard_state(std::string_view bytes) { return decode_whole(bytes, &read_hard_state); }

}  // namespace tarvik::mesh::raft_json
