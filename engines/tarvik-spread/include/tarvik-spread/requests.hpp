#pragma once

// The requests between the members of a spread database and their replies. A request is the
// body of a mesh call, one JSON object named after its variant:
//
//   {"Get":{"db":"sales","version":3,"tree":"data","key":[1,7]}}
//   {"ExportEnd":{"db":"sales","id":42}}           also read as {"ExportEnd":["sales",42]}
//
// and the answer is {"Ok":value} or {"Err":{"code":"40001","message":"..."}}. Everything is
// written compact; readers take members in any order, skip members they do not know and
// refuse a member given twice, with the mesh's error texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarvik-spread/txid.hpp"
#include "tarvik-spread/wire_codecs.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::spread {

// The JSON text one request or reply of many keys or writes is kept under, far below the
// mesh's frame limit (16,777,216 bytes, which carries a body as Base64): larger ones go in
// parts.
inline constexpr std::size_t kBatchBodyBudget = 4'000'000;
inline constexpr std::size_t kGetManyReplyBudget = kBatchBodyBudget;

// Each variant's fields, in the order in which they are written and read positionally.
namespace req {

#define TARVIK_SPREAD_VARIANT(Name)                         \
  static constexpr std::string_view kVariant = #Name;       \
  static const json::JsonRecord<Name>& json_record();       \
  friend bool operator==(const Name&, const Name&) = default

struct Get {
  std::string db;
  std::optional<std::uint64_t> version;
  std::string tree;
  std::string key;
  TARVIK_SPREAD_VARIANT(Get);
};
struct Scan {
  std::string db;
  std::optional<std::uint64_t> version;
  std::string tree;
  Bound start;
  Bound end;
  bool reverse = false;
  std::uint64_t limit = 0;
  TARVIK_SPREAD_VARIANT(Scan);
};
struct Prepare {
  std::string db;
  std::optional<std::uint64_t> version;
  TxId txid = 0;
  MemberId primary = 0;
  std::vector<Check> checks;
  std::vector<Write> writes;
  TARVIK_SPREAD_VARIANT(Prepare);
};
struct Commit {
  std::string db;
  TxId txid = 0;
  TARVIK_SPREAD_VARIANT(Commit);
};
struct Abort {
  std::string db;
  TxId txid = 0;
  TARVIK_SPREAD_VARIANT(Abort);
};
struct CommitOne {
  std::string db;
  std::optional<std::uint64_t> version;
  std::vector<Check> checks;
  std::vector<Write> writes;
  TARVIK_SPREAD_VARIANT(CommitOne);
};
struct Validate {
  std::string db;
  std::optional<std::uint64_t> version;
  std::vector<Check> checks;
  TARVIK_SPREAD_VARIANT(Validate);
};
struct Decide {
  std::string db;
  TxId txid = 0;
  bool commit = false;
  TARVIK_SPREAD_VARIANT(Decide);
};
struct Reserve {
  std::string db;
  std::string name;
  std::int64_t n = 0;
  std::int64_t at_least = 0;
  TARVIK_SPREAD_VARIANT(Reserve);
};
struct SetCounter {
  std::string db;
  std::string name;
  std::int64_t value = 0;
  TARVIK_SPREAD_VARIANT(SetCounter);
};
struct Pending {
  std::string db;
  TARVIK_SPREAD_VARIANT(Pending);
};
struct Trim {
  std::string db;
  std::string tree;
  std::uint64_t keep = 0;
  TARVIK_SPREAD_VARIANT(Trim);
};
struct Count {
  std::string db;
  TARVIK_SPREAD_VARIANT(Count);
};
struct ExportBegin {
  std::string db;
  std::vector<std::uint64_t> slots;
  TARVIK_SPREAD_VARIANT(ExportBegin);
};
struct ExportPage {
  std::string db;
  std::uint64_t id = 0;
  // None starts at the export's first key; a key continues strictly after it.
  std::optional<std::string> after;
  std::uint64_t limit = 0;
  TARVIK_SPREAD_VARIANT(ExportPage);
};
struct ExportDirty {
  std::string db;
  std::uint64_t id = 0;
  TARVIK_SPREAD_VARIANT(ExportDirty);
};
struct ExportEnd {
  std::string db;
  std::uint64_t id = 0;
  TARVIK_SPREAD_VARIANT(ExportEnd);
};
struct Import {
  std::string db;
  std::vector<KeyMaybeValue> entries;
  TARVIK_SPREAD_VARIANT(Import);
};
struct DropSlots {
  std::string db;
  std::vector<std::uint64_t> slots;
  TARVIK_SPREAD_VARIANT(DropSlots);
};

// Many keys of one tree read at once. The reply lists the keys' values in order, possibly
// fewer than asked: the member stops once the reply would grow past what a frame carries
// comfortably, and the caller asks again from the first key left out.
struct GetMany {
  std::string db;
  std::optional<std::uint64_t> version;
  std::string tree;
  std::vector<std::string> keys;
  TARVIK_SPREAD_VARIANT(GetMany);
};
// One part of a transaction's checks and writes too large for one frame, kept in memory on
// the member until the PrepareStaged or CommitStaged of the same txid joins the parts in
// order. A part sent again replaces itself.
struct Stage {
  std::string db;
  TxId txid = 0;
  std::uint64_t part = 0;
  std::vector<Check> checks;
  std::vector<Write> writes;
  TARVIK_SPREAD_VARIANT(Stage);
};
// Prepare and CommitOne over the parts 0..parts-1 staged under the txid.
struct PrepareStaged {
  std::string db;
  std::optional<std::uint64_t> version;
  TxId txid = 0;
  MemberId primary = 0;
  std::uint64_t parts = 0;
  TARVIK_SPREAD_VARIANT(PrepareStaged);
};
struct CommitStaged {
  std::string db;
  std::optional<std::uint64_t> version;
  TxId txid = 0;
  std::uint64_t parts = 0;
  TARVIK_SPREAD_VARIANT(CommitStaged);
};
// Whether a protocol login's password opens a database homed on the member asked, which alone
// keeps the database's keys: asked by a member that a client reached with the login. `front`
// is the protocol whose rule applies ("pg", "resp", "kafka"); `db` is the database the login
// names (PostgreSQL) or empty (the key's own database). The answer is the name of the database
// the password opens, else the refusal the home would give itself.
struct Login {
  std::string front;
  std::string db;
  std::string credential;
  TARVIK_SPREAD_VARIANT(Login);
};

#undef TARVIK_SPREAD_VARIANT

}  // namespace req

// An API request passed to the database's home member; the body travels as Base64.
struct Passed {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  friend bool operator==(const Passed&, const Passed&) = default;
  static const json::JsonRecord<Passed>& json_record();
};

// The home's response to a Passed request; written with its members in name order.
struct Answer {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  friend bool operator==(const Answer&, const Answer&) = default;
  static const json::JsonRecord<Answer>& json_record();
};

namespace req {
struct Http {
  Passed value;
  static constexpr std::string_view kVariant = "Http";
  friend bool operator==(const Http&, const Http&) = default;
};
}  // namespace req

using Req = std::variant<req::Get, req::Scan, req::Prepare, req::Commit, req::Abort, req::CommitOne,
                         req::Validate, req::Decide, req::Reserve, req::SetCounter, req::Pending, req::Trim,
                         req::Count, req::ExportBegin, req::ExportPage, req::ExportDirty, req::ExportEnd,
                         req::Import, req::DropSlots, req::Http, req::GetMany, req::Stage, req::PrepareStaged,
                         req::CommitStaged, req::Login>;

std::string spread_call_serialize(const Req& r);
// The reader's message with its place: "missing field `db` at line 1 column 18".
std::expected<Req, std::string> decode_req(std::string_view text);

// A reply. The Ok value is kept as the JSON text it came as, so that every caller reads it
// into the exact kind it expects (transaction ids need all 128 bits).
struct Reply {
  struct Ok {
    std::string json;
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Err {
    std::string code;
    std::string message;
    friend bool operator==(const Err&, const Err&) = default;
  };
  std::variant<Ok, Err> result;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// {"Ok":value}, the value given as complete compact JSON text.
std::string write_reply_ok(std::string_view value_json);
// {"Err":{"code":...,"message":...}}
std::string write_reply_err(std::string_view code, std::string_view message);
std::expected<Reply, std::string> decode_reply(std::string_view text);

// An Ok value written in the form of codec C.
template <class T, class C = json::JsonCodec<T>>
std::string ok_json(const T& v) {
  JsonWriter w;
  C::write(w, v);
  return std::move(w).take();
}

// The Ok value of a reply in the form of codec C. An Err reply becomes its code and message;
// an unreadable value is an internal error at the caller.
template <class T, class C = json::JsonCodec<T>>
std::expected<T, SqlError> read_ok(const Reply& reply) {
  if (const auto* e = std::get_if<Reply::Err>(&reply.result)) return std::unexpected(SqlError{e->code, e->message});
  auto v = mesh::decode_mesh<T, C>(std::get<Reply::Ok>(reply.result).json);
  if (!v) return std::unexpected(SqlError{std::string(sqlstate::internal_error), mesh::json_error_text(v.error())});
  return std::move(*v);
}

// The null of replies that carry no value; anything else is refused by the reader.
struct NullCodec {
  static JsonResult<void> read(JsonReader& r, std::monostate&);
  static void write(JsonWriter& w, std::monostate) { w.null(); }
};

std::string answer_to_json(const Answer& a);
std::expected<Answer, std::string> answer_from_json(std::string_view ok_value);

// Passed requests and their answers as call bodies. Each travels in the usual form, its body
// Base64 inside the JSON (which the mesh writes as Base64 once more), while that fits a mesh
// frame; a larger one, which could not go at all in that form, is its JSON head with the body
// left out, followed by the body's own bytes:
//
//   {"HttpBytes":{"method":"PUT","uri":"/v1/...","headers":[...],"length":9500000}}<body>
//   {"OkBytes":{"status":200,"headers":[...],"length":9500000}}<body>
//
// so that a body up to the pass limit grows only by the mesh's own Base64.
inline constexpr std::size_t kLargestUsualCall = 12'000'000;
std::string passed_call_serialize(const Passed& p);
std::string passed_answer_reply(const Answer& a);
// The answer of a pass in either form, or the reply it is instead (an Err, or unreadable).
std::expected<Answer, std::string> passed_answer_from_reply(std::string_view text);

// A transaction prepared on a member and not yet finished, as the Pending reply lists it:
// [txid, primary, age in whole milliseconds].
struct PendingTx {
  TxId txid = 0;
  MemberId primary = 0;
  std::chrono::milliseconds age{0};
  friend bool operator==(const PendingTx&, const PendingTx&) = default;
};
struct PendingTxCodec {
  static JsonResult<void> read(JsonReader& r, PendingTx& v);
  static void write(JsonWriter& w, const PendingTx& v);
};
using PendingListCodec = ListOf<PendingTxCodec>;

}  // namespace tarvik::spread
