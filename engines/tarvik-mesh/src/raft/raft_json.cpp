/*
 * Converts the Raft types to JSON and back, for the stored records and for messages between
 * members. Plain structs have a table of field names and members that drives both directions, so
 * reading and writing cannot drift apart. The JsonCodec specialisations at the end connect these
 * tables to the generic JSON code, which is how nested types are reached: an Envelope leads to its
 * Message, an Append to its entries, an Entry to its Data. Message and Data are tagged with the
 * name of their variant.
 */
#include "tarvik-mesh/raft/raft_json.hpp"

#include <array>

#include "tarvik-mesh/json.hpp"

namespace tarvik::mesh {
namespace {

using json::JsonCodec;

// The table is a function-local static, built on first use and shared afterwards; C++ makes that
// initialisation thread-safe. The names are part of the format, so renaming one changes what is
// stored and sent.
const JsonRecord<Config>& config_record() {
  static const JsonRecord<Config> r("struct Config", {
                                                         field("voters", &Config::voters),
                                                         field("learners", &Config::learners),
                                                     });
  return r;
}

// data has no fixed set of fields. It goes through JsonCodec<Data>, which tags it by kind.
const JsonRecord<Entry>& entry_record() {
  static const JsonRecord<Entry> r("struct Entry", {
                                                       field("term", &Entry::term),
                                                       field("index", &Entry::index),
                                                       field("data", &Entry::data),
                                                   });
  return r;
}

// The membership travels beside the opaque data, so latest_config can fall back on it without
// interpreting the bytes. data names ByteListCodec explicitly because the codec chosen by type
// would not treat it as a list of bytes.
const JsonRecord<Snapshot>& snapshot_record() {
  static const JsonRecord<Snapshot> r("struct Snapshot", {
                                                             field("index", &Snapshot::index),
                                                             field("term", &Snapshot::term),
                                                             field("config", &Snapshot::config),
                                                             field<ByteListCodec>("data", &Snapshot::data),
                                                         });
  return r;
}

// Term and vote form one record, so a new term and the vote cleared with it are stored together.
const JsonRecord<HardState>& hard_state_record() {
  static const JsonRecord<HardState> r("struct HardState", {
                                                               field("term", &HardState::term),
                                                               field("voted_for", &HardState::voted_for),
                                                           });
  return r;
}

// The addressing stays outside the message: from and to are here, while the term and the rest are
// inside msg.
const JsonRecord<Envelope>& envelope_record() {
  static const JsonRecord<Envelope> r("struct Envelope", {
                                                             field("from", &Envelope::from),
                                                             field("to", &Envelope::to),
                                                             field("msg", &Envelope::msg),
                                                         });
  return r;
}

// The field tables of the message variants, in variant order.
template <class M>
const JsonRecord<M>& message_record();

// The primary template has no body, so a message type without its own specialisation fails to
// build instead of going out without fields.
template <>
const JsonRecord<PreVote>& message_record<PreVote>() {
  static const JsonRecord<PreVote> r("struct variant Message::PreVote", {
                                                                            field("term", &PreVote::term),
                                                                            field("last_index", &PreVote::last_index),
                                                                            field("last_term", &PreVote::last_term),
                                                                        });
  return r;
}
// The term is present here as in the other message types, because message_term reads it from
// whichever alternative is held.
template <>
const JsonRecord<PreVoteReply>& message_record<PreVoteReply>() {
  static const JsonRecord<PreVoteReply> r("struct variant Message::PreVoteReply",
                                          {
                                              field("term", &PreVoteReply::term),
                                              field("granted", &PreVoteReply::granted),
                                          });
  return r;
}
// Has the same fields as PreVote, so only the variant name tells the two apart once they are
// encoded.
template <>
const JsonRecord<Vote>& message_record<Vote>() {
  static const JsonRecord<Vote> r("struct variant Message::Vote", {
                                                                      field("term", &Vote::term),
                                                                      field("last_index", &Vote::last_index),
                                                                      field("last_term", &Vote::last_term),
                                                                  });
  return r;
}
template <>
const JsonRecord<VoteReply>& message_record<VoteReply>() {
  static const JsonRecord<VoteReply> r("struct variant Message::VoteReply", {
                                                                                field("term", &VoteReply::term),
                                                                                field("granted", &VoteReply::granted),
                                                                            });
  return r;
}
// prev_index and prev_term name the entry just before the first one sent, as Raft's consistency
// check needs. The entries use the same Entry codec as the stored log.
template <>
const JsonRecord<Append>& message_record<Append>() {
  static const JsonRecord<Append> r("struct variant Message::Append", {
                                                                          field("term", &Append::term),
                                                                          field("prev_index", &Append::prev_index),
                                                                          field("prev_term", &Append::prev_term),
                                                                          field("entries", &Append::entries),
                                                                          field("commit", &Append::commit),
                                                                      });
  return r;
}
// One shape serves acceptance and refusal; success tells them apart.
template <>
const JsonRecord<AppendReply>& message_record<AppendReply>() {
  static const JsonRecord<AppendReply> r("struct variant Message::AppendReply",
                                         {
                                             field("term", &AppendReply::term),
                                             field("success", &AppendReply::success),
                                             field("index", &AppendReply::index),
                                         });
  return r;
}
// The snapshot is nested whole, so its data travels in this one message.
template <>
const JsonRecord<InstallSnapshot>& message_record<InstallSnapshot>() {
  static const JsonRecord<InstallSnapshot> r("struct variant Message::InstallSnapshot",
                                             {
                                                 field("term", &InstallSnapshot::term),
                                                 field("snapshot", &InstallSnapshot::snapshot),
                                             });
  return r;
}
template <>
const JsonRecord<SnapshotReply>& message_record<SnapshotReply>() {
  static const JsonRecord<SnapshotReply> r("struct variant Message::SnapshotReply",
                                           {
                                               field("term", &SnapshotReply::term),
                                               field("index", &SnapshotReply::index),
                                           });
  return r;
}

// Left undefined on purpose of the specialisation below, which unpacks the alternatives of a
// std::variant into M.
template <class V>
struct MessageTable;
template <class... M>
struct MessageTable<std::variant<M...>> {
  // The order must be that of the alternatives in Message. A reordered variant would still compile
  // but label messages wrongly, and an added alternative without a name here would get an empty
  // one, since the array is sized by the pack.
  static constexpr std::array<std::string_view, sizeof...(M)> kNames = {
      "PreVote", "PreVoteReply", "Vote", "VoteReply", "Append", "AppendReply", "InstallSnapshot", "SnapshotReply"};
  // M appears in the comma expression only to repeat VariantForm::fields once per alternative; its
  // size is discarded.
  static constexpr std::array<VariantForm, sizeof...(M)> kForms = {(static_cast<void>(sizeof(M)), VariantForm::fields)...};

  static JsonResult<void> read(JsonReader& r, Message& m) {
    using Reader = JsonResult<void> (*)(JsonReader&, Message&);
    // One function per alternative in pack order turns the index found at run time into a type.
    // For "Vote" the index is 2, which selects read_variant<Vote>.
    static constexpr Reader kReaders[] = {&read_variant<M>...};
    VariantStart s = TARVIK_TRY(begin_variant(r, kNames, kForms));
    TARVIK_TRY(kReaders[s.index](r, m));
    return end_variant(r);
  }
  // The name and the fields both follow the alternative held, so they cannot disagree. end_object
  // closes the outer object that begin_variant opened around the name.
  static void write(JsonWriter& w, const Message& m) {
    begin_variant(w, kNames[m.index()]);
    std::visit([&w]<class X>(const X& x) { message_record<X>().write(w, x); }, m);
    w.end_object();
  }

 private:
  template <class X>
  static JsonResult<void> read_variant(JsonReader& r, Message& m) {
    // The fields are read into a fresh X first, so m keeps its old value when one of them fails.
    X x{};
    TARVIK_TRY(message_record<X>().read(r, x));
    m = std::move(x);
    return {};
  }
};
using MessageCodec = MessageTable<Message>;

// The order must match the values of Data::Kind, which index this array on writing, and the case
// numbers in JsonCodec<Data>::read.
constexpr std::array<std::string_view, 3> kDataNames = {"Noop", "Command", "Config"};
// Noop has no payload and stands as a bare string. The other two are objects with the name as key
// and the payload as value.
constexpr std::array<VariantForm, 3> kDataForms = {VariantForm::unit, VariantForm::value, VariantForm::value};

// The codec is picked by type, so nested values follow without further code here.
template <class T>
std::string encode(const T& v, std::size_t capacity = 128) {
  JsonWriter w(capacity);
  JsonCodec<T>::write(w, v);
  return std::move(w).take();
}

}  // namespace

namespace raft_json {

// The capacity grows with the command: 100 bytes give 64 + 4 * 100 = 464, so a large payload does
// not begin with the default of 128.
std::string encode_entry(const Entry& e) { return encode(e, 64 + 4 * e.data.command.size()); }
std::string encode_snapshot(const Snapshot& s) { return encode(s, 64 + 4 * s.data.size()); }
std::string encode_hard_state(const HardState& h) { return encode(h); }
std::string encode_message(const Message& m) { return encode(m); }
std::string encode_envelope(const Envelope& e) { return encode(e); }

// The template argument selects the type and with it the codec. A failure comes back in the
// result, and load_raft_state turns one into a failed load.
JsonResult<Entry> decode_entry(std::string_view bytes) { return decode_mesh<Entry>(bytes); }
JsonResult<Snapshot> decode_snapshot(std::string_view bytes) { return decode_mesh<Snapshot>(bytes); }
JsonResult<HardState> decode_hard_state(std::string_view bytes) { return decode_mesh<HardState>(bytes); }
JsonResult<Message> decode_message(std::string_view bytes) { return decode_mesh<Message>(bytes); }
JsonResult<Envelope> decode_envelope(std::string_view bytes) { return decode_mesh<Envelope>(bytes); }

}  // namespace raft_json
}  // namespace tarvik::mesh

namespace tarvik::inline json {

using mesh::begin_variant;
using mesh::end_variant;

// The specialisations belong to the namespace of the JsonCodec template, where the generic code
// looks them up by type, and reach back into mesh for the tables.
JsonResult<void> JsonCodec<mesh::Config>::read(JsonReader& r, mesh::Config& v) { return mesh::config_record().read(r, v); }
void JsonCodec<mesh::Config>::write(JsonWriter& w, const mesh::Config& v) { mesh::config_record().write(w, v); }

// v is replaced before its payload is read, so a failed read can leave it with the new kind and an
// incomplete payload. Use it only after success.
JsonResult<void> JsonCodec<mesh::Data>::read(JsonReader& r, mesh::Data& v) {
  mesh::VariantStart s = TARVIK_TRY(begin_variant(r, mesh::kDataNames, mesh::kDataForms));
  switch (s.index) {
    // The unit form has no surrounding object, so there is nothing for end_variant to close.
    case 0: v = mesh::Data::noop(); return {};
    case 1:
      v = mesh::Data::make_command({});
      TARVIK_TRY(mesh::ByteListCodec::read(r, v.command));
      break;
    // Only index 2, Config, is left here, since kDataNames holds three names.
    default:
      v = mesh::Data::make_config({});
      TARVIK_TRY(JsonCodec<mesh::Config>::read(r, v.config));
  }
  return end_variant(r);
}
void JsonCodec<mesh::Data>::write(JsonWriter& w, const mesh::Data& v) {
  // Has to be a plain string, because kDataForms declares Noop as a unit for the reader.
  if (v.kind == mesh::Data::Kind::Noop) {
    w.string("Noop");
    return;
  }
  begin_variant(w, mesh::kDataNames[static_cast<std::size_t>(v.kind)]);
  if (v.kind == mesh::Data::Kind::Command) mesh::ByteListCodec::write(w, v.command);
  else JsonCodec<mesh::Config>::write(w, v.config);
  w.end_object();
}

JsonResult<void> JsonCodec<mesh::Entry>::read(JsonReader& r, mesh::Entry& v) { return mesh::entry_record().read(r, v); }
void JsonCodec<mesh::Entry>::write(JsonWriter& w, const mesh::Entry& v) { mesh::entry_record().write(w, v); }

// Serves both the stored snapshot and the one inside InstallSnapshot, so a change to its table
// alters the disk format and the messages alike.
JsonResult<void> JsonCodec<mesh::Snapshot>::read(JsonReader& r, mesh::Snapshot& v) {
  return mesh::snapshot_record().read(r, v);
}
void JsonCodec<mesh::Snapshot>::write(JsonWriter& w, const mesh::Snapshot& v) { mesh::snapshot_record().write(w, v); }

JsonResult<void> JsonCodec<mesh::HardState>::read(JsonReader& r, mesh::HardState& v) {
  return mesh::hard_state_record().read(r, v);
}
void JsonCodec<mesh::HardState>::write(JsonWriter& w, const mesh::HardState& v) {
  mesh::hard_state_record().write(w, v);
}

// Messages have no single field table; MessageTable first finds the alternative and then uses that
// type's own table.
JsonResult<void> JsonCodec<mesh::Message>::read(JsonReader& r, mesh::Message& v) { return mesh::MessageCodec::read(r, v); }
void JsonCodec<mesh::Message>::write(JsonWriter& w, const mesh::Message& v) { mesh::MessageCodec::write(w, v); }

JsonResult<void> JsonCodec<mesh::Envelope>::read(JsonReader& r, mesh::Envelope& v) {
  return mesh::envelope_record().read(r, v);
}
// msg is written through JsonCodec<Message>, so it holds the tagged object and the receiver learns
// the message type from inside it.
void JsonCodec<mesh::Envelope>::write(JsonWriter& w, const mesh::Envelope& v) { mesh::envelope_record().write(w, v); }

}  // namespace tarvik::json
