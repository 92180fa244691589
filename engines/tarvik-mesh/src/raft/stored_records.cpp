/*
 * Converts Raft log entries, snapshots and the hard state to JSON text and back. One static field
 * table per record drives both directions, so a field added to a table is written and read alike.
 * Values with a shape of their own pass through the codecs below, where entry data may in turn
 * nest a config. Failures are returned as JsonResult errors and passed up by TARVIK_TRY, so a
 * decode yields either a whole record or an error.
 */
#include "raft/stored_records.hpp"

#include "tarvik-core/json/record.hpp"
#include "vellistor/try.hpp"

namespace tarvik::mesh::raft_json {

using core::JsonReader;
using core::JsonResult;
using core::JsonWriter;

namespace {

// A byte list: an array of numbers 0 to 255, in byte order.
struct ByteListCodec {
  // Clears first, so a reused string keeps no old bytes. On failure it holds the bytes read up to
  // that point.
  static JsonResult<void> read(JsonReader& r, std::string& out) {
    out.clear();
    TARVIK_TRY(r.begin_array());
    for (bool first = true; TARVIK_TRY(r.next_element(first)); first = false) {
      // Taken before the number is read, so that a range error points at the number itself and not
      // behind it.
      const char* at = r.position();
      std::uint64_t b = TARVIK_TRY(r.read_u64("u8"));
      // The reader accepts 64-bit numbers, and the cast below would silently drop the high bits:
      // 256 would be stored as byte 0.
      if (b > 255)
        return std::unexpected(r.error_at(at, "invalid value: integer `" + std::to_string(b) + "`, expected u8"));
      out.push_back(static_cast<char>(b));
    }
    return {};
  }
  static void write(JsonWriter& w, std::string_view bytes) {
    w.begin_array();
    // Iterating as unsigned char matters where char is signed: byte 0xFF must come out as 255, not
    // as a sign-extended 64-bit number that read() would refuse.
    for (unsigned char b : bytes) w.u64(b);
    w.end_array();
  }
};

const core::JsonRecord<Config>& config_record() {
  // A function-local static is built on the first call, so the table does not depend on
  // initialization order across translation units.
  static const core::JsonRecord<Config> r("struct Config", {
                                                               core::field("voters", &Config::voters),
                                                               core::field("learners", &Config::learners),
                                                           });
  return r;
}

// Wraps the table as a codec, so that both a record field and DataCodec can nest a config.
struct ConfigCodec {
  static JsonResult<void> read(JsonReader& r, Config& c) { return config_record().read(r, c); }
  static void write(JsonWriter& w, const Config& c) { config_record().write(w, c); }
};

// "Noop", {"Noop":null}, {"Command":[bytes]} or {"Config":{...}}.
struct DataCodec {
  // The first character picks the form: a quote means a bare name, a brace an object with exactly
  // one key. Noop is accepted in both forms but written only as the bare name, so re-encoding can
  // change the text.
  static JsonResult<void> read(JsonReader& r, Data& d) {
    static constexpr std::string_view expected = "one of `Noop`, `Command`, `Config`";
    // Tested before the other forms so that cut-off input is reported as such, not as an
    // unexpected character.
    if (r.peek() == -1) return std::unexpected(r.error("EOF while parsing a value"));
    if (r.peek() == '"') {
      std::string name = TARVIK_TRY(r.read_string());
      if (name == "Noop") {
        d = Data::noop();
        return {};
      }
      // These two names are known but need a payload, so they get a different error from an
      // unknown name.
      if (name == "Command" || name == "Config")
        return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
      return std::unexpected(r.error("unknown variant `" + name + "`, expected " + std::string(expected)));
    }
    if (r.peek() != '{') return std::unexpected(r.error("expected value"));
    TARVIK_TRY(r.begin_object());
    auto key = TARVIK_TRY(r.next_key(true));
    if (!key) return std::unexpected(r.error("expected value"));
    if (*key == "Noop") {
      if (!TARVIK_TRY(r.try_null())) return std::unexpected(r.invalid_type("unit"));
      d = Data::noop();
    } else if (*key == "Command") {
      // Sets the kind first; the payload is then read in place into the matching member.
      d = Data::make_command({});
      TARVIK_TRY(ByteListCodec::read(r, d.command));
    } else if (*key == "Config") {
      d = Data::make_config({});
      TARVIK_TRY(ConfigCodec::read(r, d.config));
    } else {
      return std::unexpected(r.error("unknown variant `" + std::string(*key) + "`, expected " + std::string(expected)));
    }
    // A second key is refused: {"Noop":null,"Command":[1]} fails here although its first key was
    // fine.
    if (TARVIK_TRY(r.next_key(false))) return std::unexpected(r.error("expected value"));
    return {};
  }
  static void write(JsonWriter& w, const Data& d) {
    switch (d.kind) {
      case Data::Kind::Noop:
        w.string("Noop");
        return;
      case Data::Kind::Command:
        w.begin_object();
        w.key("Command");
        ByteListCodec::write(w, d.command);
        w.end_object();
        return;
      case Data::Kind::Config:
        w.begin_object();
        w.key("Config");
        ConfigCodec::write(w, d.config);
        w.end_object();
        return;
    }
  }
};

const core::JsonRecord<Entry>& entry_record() {
  static const core::JsonRecord<Entry> r("struct Entry", {
                                                             core::field("term", &Entry::term),
                                                             core::field("index", &Entry::index),
                                                             core::field<DataCodec>("data", &Entry::data),
                                                         });
  return r;
}

const core::JsonRecord<Snapshot>& snapshot_record() {
  // The config and data fields name their codecs explicitly; data holds raw bytes in a std::string
  // and must become a number array, not JSON text.
  static const core::JsonRecord<Snapshot> r("struct Snapshot", {
                                                                   core::field("index", &Snapshot::index),
                                                                   core::field("term", &Snapshot::term),
                                                                   core::field<ConfigCodec>("config", &Snapshot::config),
                                                                   core::field<ByteListCodec>("data", &Snapshot::data),
                                                               });
  return r;
}

const core::JsonRecord<HardState>& hard_state_record() {
  static const core::JsonRecord<HardState> r("struct HardState", {
                                                                     core::field("term", &HardState::term),
                                                                     core::field("voted_for", &HardState::voted_for),
                                                                 });
  return r;
}

template <class T>
std::string encode(const core::JsonRecord<T>& record, const T& v, std::size_t capacity = 128) {
  JsonWriter w(capacity);
  record.write(w, v);
  return std::move(w).take();
}

template <class T>
JsonResult<T> decode(const core::JsonRecord<T>& record, std::string_view bytes) {
  JsonReader r(bytes);
  // Filled in place, but returned only if both the record and finish() succeed; a partly read
  // value is dropped.
  T v{};
  TARVIK_TRY(record.read(r, v));
  TARVIK_TRY(r.finish());
  return v;
}

}  // namespace

std::string encode_entry(const Entry& e) { return encode(entry_record(), e); }
// A byte takes at most three digits and a comma, hence four characters each; 64 is added for the
// other fields. 1000 bytes of data ask for 4064.
std::string encode_snapshot(const Snapshot& s) { return encode(snapshot_record(), s, 64 + 4 * s.data.size()); }
std::string encode_hard_state(const HardState& h) { return encode(hard_state_record(), h); }

JsonResult<Entry> decode_entry(std::string_view bytes) { return decode(entry_record(), bytes); }
JsonResult<Snapshot> decode_snapshot(std::string_view bytes) { return decode(snapshot_record(), bytes); }
JsonResult<HardState> decode_hard_state(std::string_view bytes) { return decode(hard_state_record(), bytes); }

}  // namespace tarvik::mesh::raft_json
