/*
 * Turns the calls between members, and their replies, into text and back. Each request struct has
 * a record that pairs wire names with members, and the variant codec uses these records to write
 * and read a Req as JSON. A reply is either Ok, holding the raw JSON of a value, or Err with a
 * code and message. Passed calls and answers have a second form for large messages: a JSON head
 * followed directly by the raw body. Their decoders must look for that form before they try the
 * ordinary one.
 */
#include "tarvik-spread/requests.hpp"

#include <array>

namespace tarvik::spread {

using json::field;
using json::JsonRecord;

namespace req {

// Defines json_record() for one request struct. The record is a function-local static, so it is
// built once, on first use, and the returned reference stays valid afterwards. The macro is
// variadic because the field list contains commas, and #Name puts the struct's name into the
// record's title, for example "struct variant Req::Get".
#define TARVIK_SPREAD_RECORD(Name, ...)                                                        \
  const JsonRecord<Name>& Name::json_record() {                                                \
    static const JsonRecord<Name> r("struct variant Req::" #Name, {__VA_ARGS__});              \
    return r;                                                                                  \
  }

// The quoted names are what goes on the wire, so renaming one changes the format for the members
// at both ends, while renaming only the C++ member does not. A codec is named explicitly where the
// field's form is chosen here, as for keys, bounds, transaction ids, checks and writes.
TARVIK_SPREAD_RECORD(Get, field("db", &Get::db), field("version", &Get::version), field("tree", &Get::tree),
                     field<ByteListCodec>("key", &Get::key))
TARVIK_SPREAD_RECORD(Scan, field("db", &Scan::db), field("version", &Scan::version), field("tree", &Scan::tree),
                     field<BoundCodec>("start", &Scan::start), field<BoundCodec>("end", &Scan::end),
                     field("reverse", &Scan::reverse), field("limit", &Scan::limit))
TARVIK_SPREAD_RECORD(Prepare, field("db", &Prepare::db), field("version", &Prepare::version),
                     field<TxIdCodec>("txid", &Prepare::txid), field("primary", &Prepare::primary),
                     field<ChecksCodec>("checks", &Prepare::checks), field<WritesCodec>("writes", &Prepare::writes))
TARVIK_SPREAD_RECORD(Commit, field("db", &Commit::db), field<TxIdCodec>("txid", &Commit::txid))
TARVIK_SPREAD_RECORD(Abort, field("db", &Abort::db), field<TxIdCodec>("txid", &Abort::txid))
TARVIK_SPREAD_RECORD(CommitOne, field("db", &CommitOne::db), field("version", &CommitOne::version),
                     field<ChecksCodec>("checks", &CommitOne::checks),
                     field<WritesCodec>("writes", &CommitOne::writes))
TARVIK_SPREAD_RECORD(Validate, field("db", &Validate::db), field("version", &Validate::version),
                     field<ChecksCodec>("checks", &Validate::checks))
TARVIK_SPREAD_RECORD(Decide, field("db", &Decide::db), field<TxIdCodec>("txid", &Decide::txid),
                     field("commit", &Decide::commit))
TARVIK_SPREAD_RECORD(Reserve, field("db", &Reserve::db), field("name", &Reserve::name), field("n", &Reserve::n),
                     field("at_least", &Reserve::at_least))
TARVIK_SPREAD_RECORD(SetCounter, field("db", &SetCounter::db), field("name", &SetCounter::name),
                     field("value", &SetCounter::value))
TARVIK_SPREAD_RECORD(Pending, field("db", &Pending::db))
TARVIK_SPREAD_RECORD(Trim, field("db", &Trim::db), field("tree", &Trim::tree), field("keep", &Trim::keep))
TARVIK_SPREAD_RECORD(Count, field("db", &Count::db))
TARVIK_SPREAD_RECORD(ExportBegin, field("db", &ExportBegin::db), field("slots", &ExportBegin::slots))
TARVIK_SPREAD_RECORD(ExportPage, field("db", &ExportPage::db), field("id", &ExportPage::id),
                     field<OptionalBytesCodec>("after", &ExportPage::after), field("limit", &ExportPage::limit))
TARVIK_SPREAD_RECORD(ExportDirty, field("db", &ExportDirty::db), field("id", &ExportDirty::id))
TARVIK_SPREAD_RECORD(ExportEnd, field("db", &ExportEnd::db), field("id", &ExportEnd::id))
TARVIK_SPREAD_RECORD(Import, field("db", &Import::db), field<KeyMaybeValuesCodec>("entries", &Import::entries))
TARVIK_SPREAD_RECORD(DropSlots, field("db", &DropSlots::db), field("slots", &DropSlots::slots))
TARVIK_SPREAD_RECORD(GetMany, field("db", &GetMany::db), field("version", &GetMany::version),
                     field("tree", &GetMany::tree), field<ListOf<ByteListCodec>>("keys", &GetMany::keys))
TARVIK_SPREAD_RECORD(Stage, field("db", &Stage::db), field<TxIdCodec>("txid", &Stage::txid), field("part", &Stage::part),
                     field<ChecksCodec>("checks", &Stage::checks), field<WritesCodec>("writes", &Stage::writes))
TARVIK_SPREAD_RECORD(PrepareStaged, field("db", &PrepareStaged::db), field("version", &PrepareStaged::version),
                     field<TxIdCodec>("txid", &PrepareStaged::txid), field("primary", &PrepareStaged::primary),
                     field("parts", &PrepareStaged::parts))
TARVIK_SPREAD_RECORD(CommitStaged, field("db", &CommitStaged::db), field("version", &CommitStaged::version),
                     field<TxIdCodec>("txid", &CommitStaged::txid), field("parts", &CommitStaged::parts))
TARVIK_SPREAD_RECORD(Login, field("front", &Login::front), field("db", &Login::db),
                     field("credential", &Login::credential))

#undef TARVIK_SPREAD_RECORD

}  // namespace req

// In this ordinary form the body travels as Base64, four characters for every three bytes: a body
// of 3000 bytes takes 4000 characters. That growth is what the HttpBytes form avoids.
const JsonRecord<Passed>& Passed::json_record() {
  static const JsonRecord<Passed> r("struct Passed", {
      field("method", &Passed::method),
      field("uri", &Passed::uri),
      field<HeadersCodec>("headers", &Passed::headers),
      field<Base64Codec>("body", &Passed::body),
  });
  return r;
}

const JsonRecord<Answer>& Answer::json_record() {
  static const JsonRecord<Answer> r("struct Answer",
                                    {
                                        field<mesh::U16Codec>("status", &Answer::status),
                                        field<HeadersCodec>("headers", &Answer::headers),
                                        field<Base64Codec>("body", &Answer::body),
                                    },
                                    json::RecordOptions{.write_by_name = true});
  return r;
}

namespace {

// The head of a pass or answer sent with its body's bytes after it.
struct BytesHead {
  // One struct serves both directions. A pass fills method and uri, an answer fills status, and
  // the record used for each leaves the other side's fields out, so those keep their defaults and
  // are never sent.
  std::string method;
  std::string uri;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The number of raw body bytes after the head; read_with_bytes compares it with what really
  // follows.
  std::uint64_t length = 0;
};

constexpr std::string_view kHttpBytes = "HttpBytes";
constexpr std::string_view kOkBytes = "OkBytes";

const JsonRecord<BytesHead>& pass_head_record() {
  static const JsonRecord<BytesHead> r("struct variant Req::HttpBytes", {
      field("method", &BytesHead::method),
      field("uri", &BytesHead::uri),
      field<HeadersCodec>("headers", &BytesHead::headers),
      field("length", &BytesHead::length),
  });
  return r;
}

const JsonRecord<BytesHead>& answer_head_record() {
  static const JsonRecord<BytesHead> r("struct variant Reply::OkBytes", {
      field<mesh::U16Codec>("status", &BytesHead::status),
      field<HeadersCodec>("headers", &BytesHead::headers),
      field("length", &BytesHead::length),
  });
  return r;
}

// Writes the head as a one-variant JSON object and puts the body after its closing brace without
// any encoding or separator, as in {"HttpBytes":{...}}abc with length 3. The whole is therefore
// not a JSON document. The caller must set head.length to body.size(), or the receiver refuses the
// message.
std::string with_bytes(std::string_view variant, const JsonRecord<BytesHead>& record, const BytesHead& head,
                       std::string_view body) {
  JsonWriter w;
  mesh::begin_variant(w, variant);
  record.write(w, head);
  w.end_object();
  std::string out = std::move(w).take();
  out.append(body);
  return out;
}

// Compares the opening characters exactly, so it costs no parsing. The 4 counts the characters
// around the name, {" before it and ": after it, and the size must be larger still: for HttpBytes,
// 9 + 4 = 13, so at least 14 characters. Text with a space inside that opening does not match and
// goes to the ordinary decoder.
bool starts_as(std::string_view text, std::string_view variant) {
  return text.size() > variant.size() + 4 && text.starts_with("{\"") && text.substr(2, variant.size()) == variant &&
         text.substr(2 + variant.size(), 2) == "\":";
}

// The head and the body after it, or the reader's message.
std::expected<std::pair<BytesHead, std::string_view>, std::string> read_with_bytes(
    std::string_view text, std::string_view variant, const JsonRecord<BytesHead>& record) {
  const std::array<std::string_view, 1> names = {variant};
  const std::array<mesh::VariantForm, 1> forms = {mesh::VariantForm::fields};
  // The reader stops at the head's last brace and never looks at the bytes after it.
  JsonReader r = mesh::mesh_reader(text);
  BytesHead head;
  auto read = [&]() -> JsonResult<void> {
    TARVIK_TRY(mesh::begin_variant(r, names, forms));
    TARVIK_TRY(record.read(r, head));
    return mesh::end_variant(r);
  }();
  if (!read) return std::unexpected(mesh::json_error_text(read.error()));
  // The reader's position is a pointer into text, so the difference is the offset of the first
  // body byte. With 120 bytes in all and a head that ends at offset 100, the head must give a
  // length of 20. A cut or overlong message fails here instead of yielding a wrong body.
  const std::size_t at = static_cast<std::size_t>(r.position() - text.data());
  if (head.length != text.size() - at)
    return std::unexpected("the body is " + std::to_string(text.size() - at) + " bytes, not the " +
                           std::to_string(head.length) + " its head gives");
  // The body is a view into text and not a copy, so it is valid only while the caller's text
  // lives; both callers copy it into a string before they return.
  return std::pair{std::move(head), text.substr(at)};
}

}  // namespace

using ReqCodec = mesh::VariantCodec<Req>;

std::string spread_call_serialize(const Req& r) { return mesh::encode_mesh<Req, ReqCodec>(r); }

// Accepts both forms of a passed call and gives the same req::Http for either, so code that
// handles the request need not know how it travelled. The bytes form is tested first, because its
// raw tail is not JSON. Errors come back as text in both branches.
std::expected<Req, std::string> decode_req(std::string_view text) {
  if (starts_as(text, kHttpBytes)) {
    auto read = read_with_bytes(text, kHttpBytes, pass_head_record());
    if (!read) return std::unexpected(std::move(read.error()));
    auto& [head, body] = *read;
    return Req{req::Http{Passed{std::move(head.method), std::move(head.uri), std::move(head.headers), std::string(body)}}};
  }
  auto r = mesh::decode_mesh<Req, ReqCodec>(text);
  if (!r) return std::unexpected(mesh::json_error_text(r.error()));
  return std::move(*r);
}

namespace {

const JsonRecord<Reply::Err>& err_record() {
  static const JsonRecord<Reply::Err> r("struct variant Reply::Err", {
      field("code", &Reply::Err::code),
      field("message", &Reply::Err::message),
  });
  return r;
}

// The two arrays run in parallel, and begin_variant's index refers to them. read_reply takes index
// 0 as Ok and anything else as Err, so a change of order or a new name must be made in both arrays
// and in read_reply.
constexpr std::array<std::string_view, 2> kReplyNames = {"Ok", "Err"};
constexpr std::array<mesh::VariantForm, 2> kReplyForms = {mesh::VariantForm::value, mesh::VariantForm::fields};

// An Ok value is copied out as unparsed JSON text, so the Reply does not depend on the input
// afterwards. An Err is read at once through err_record, since its shape is the same for every
// call.
JsonResult<void> read_reply(JsonReader& r, Reply& v) {
  mesh::VariantStart s = TARVIK_TRY(mesh::begin_variant(r, kReplyNames, kReplyForms));
  if (s.index == 0) {
    // The value is taken whole as it stands: its reader is the caller's, who knows its kind.
    r.peek();
    const char* from = r.position();
    TARVIK_TRY(r.skip_value());
    v.result = Reply::Ok{std::string(from, r.position())};
  } else {
    Reply::Err e;
    TARVIK_TRY(err_record().read(r, e));
    v.result = std::move(e);
  }
  return mesh::end_variant(r);
}

}  // namespace

// The value is pasted in as it stands, so it must already be one complete JSON value: 5 becomes
// {"Ok":5}. The wrapper adds 7 characters, which the 8 reserved cover, so the string is allocated
// at most once.
std::string write_reply_ok(std::string_view value_json) {
  std::string out;
  out.reserve(value_json.size() + 8);
  out += "{\"Ok\":";
  out += value_json;
  out += '}';
  return out;
}

// Uses the same err_record as read_reply, so the field names of writer and reader cannot drift
// apart.
std::string write_reply_err(std::string_view code, std::string_view message) {
  JsonWriter w;
  mesh::begin_variant(w, "Err");
  err_record().write(w, Reply::Err{std::string(code), std::string(message)});
  w.end_object();
  return std::move(w).take();
}

// Knows only the Ok and Err names; a reply in the OkBytes form has to go through
// passed_answer_from_reply. finish() runs only after a successful read, so the first error is the
// one reported.
std::expected<Reply, std::string> decode_reply(std::string_view text) {
  JsonReader r = mesh::mesh_reader(text);
  Reply v;
  auto done = read_reply(r, v);
  if (done) done = r.finish();
  if (!done) return std::unexpected(mesh::json_error_text(done.error()));
  return v;
}

JsonResult<void> NullCodec::read(JsonReader& r, std::monostate&) {
  if (!TARVIK_TRY(r.try_null())) return std::unexpected(r.invalid_type("unit"));
  return {};
}

std::string answer_to_json(const Answer& a) { return ok_json<Answer>(a); }

// Takes the bare value, as Reply::Ok holds it, and not the reply wrapped around it.
std::expected<Answer, std::string> answer_from_json(std::string_view ok_value) {
  auto a = mesh::decode_mesh<Answer>(ok_value);
  if (!a) return std::unexpected(mesh::json_error_text(a.error()));
  return std::move(*a);
}

// Builds the ordinary form first and measures that, so the limit applies to the encoded call with
// its headers and Base64 body, not to the body's own size. A call exactly at kLargestUsualCall
// still goes out as plain JSON.
std::string passed_call_serialize(const Passed& p) {
  std::string usual = spread_call_serialize(Req{req::Http{p}});
  if (usual.size() <= kLargestUsualCall) return usual;
  return with_bytes(kHttpBytes, pass_head_record(), BytesHead{p.method, p.uri, 0, p.headers, p.body.size()}, p.body);
}

// Same choice as passed_call_serialize, measured on the complete reply including its Ok wrapper.
// Method and uri stay empty in the head, since answer_head_record does not write them.
std::string passed_answer_reply(const Answer& a) {
  std::string usual = write_reply_ok(answer_to_json(a));
  if (usual.size() <= kLargestUsualCall) return usual;
  return with_bytes(kOkBytes, answer_head_record(), BytesHead{{}, {}, a.status, a.headers, a.body.size()}, a.body);
}

// OkBytes has to be tested first because decode_reply would not know that name. An Err reply
// becomes the error with only its message; the code is dropped, so callers can't tell a refusal by
// the other member from text that could not be decoded.
std::expected<Answer, std::string> passed_answer_from_reply(std::string_view text) {
  if (starts_as(text, kOkBytes)) {
    auto read = read_with_bytes(text, kOkBytes, answer_head_record());
    if (!read) return std::unexpected(std::move(read.error()));
    return Answer{read->first.status, std::move(read->first.headers), std::string(read->second)};
  }
  auto reply = decode_reply(text);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Once Err is ruled out the result must be Ok, which is why the std::get below can't throw.
  if (const auto* e = std::get_if<Reply::Err>(&reply->result)) return std::unexpected(e->message);
  return answer_from_json(std::get<Reply::Ok>(reply->result).json);
}

// Reads a fixed array of three: transaction id, primary, and age in milliseconds, so a last
// element of 1500 is an age of 1.5 seconds. When the array ends early, short_by reports how many
// elements were found; after the third, end_fixed_array closes it.
JsonResult<void> PendingTxCodec::read(JsonReader& r, PendingTx& v) {
  TARVIK_TRY(r.begin_array());
  auto short_by = [&](int found) {
    return std::unexpected(r.error("invalid length " + std::to_string(found) + ", expected a tuple of size 3"));
  };
  if (!TARVIK_TRY(r.next_element(true))) return short_by(0);
  TARVIK_TRY(TxIdCodec::read(r, v.txid));
  if (!TARVIK_TRY(r.next_element(false))) return short_by(1);
  v.primary = TARVIK_TRY(r.read_u64());
  if (!TARVIK_TRY(r.next_element(false))) return short_by(2);
  v.age = std::chrono::milliseconds(TARVIK_TRY(r.read_u64()));
  return mesh::PairCodec<int, int>::end_fixed_array(r);
}

// The order must match PendingTxCodec::read, because the elements carry no names.
void PendingTxCodec::write(JsonWriter& w, const PendingTx& v) {
  w.begin_array();
  TxIdCodec::write(w, v.txid);
  w.u64(v.primary);
  w.u64(static_cast<std::uint64_t>(v.age.count()));
  w.end_array();
}

}  // namespace tarvik::spread
