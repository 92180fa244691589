/*
 * Maps cluster commands and proposals to and from JSON through tables that pair a key with a
 * member pointer. A command kind gets its table from fields_of, variant_record wraps it in a
 * record that is built once, and json_record hands that record out. CommandCodec passes the
 * variant inside a Command to VariantCodec, and the Proposal record names that codec for its
 * command, so encoding or decoding a proposal reaches the command tables through it.
 */
#include "tarvik-mesh/state/command_json.hpp"

#include <concepts>
#include <string>
#include <vector>

#include "tarvik-mesh/state/cluster_state_json.hpp"

namespace tarvik::mesh {

namespace {

using C = Command;

// The field tables of the variants. The move and copy steps share their members through a
// base, so their fields are bound to the variant itself: each variant keeps its own texts.
template <class V>
std::vector<json::JsonField<V>> fields_of() {
  // The Step test comes first, so a type derived from both bases would get a table with its name
  // alone. For an inherited member, &V::name has the base's pointer type; spelling out V in the
  // call converts it, where deduction would pick the base.
  if constexpr (std::derived_from<V, C::Step>) {
    return {json::field<void, V, std::string>("name", &V::name)};
  } else {
    // A command kind with neither base and no specialization below stops the build here.
    static_assert(std::derived_from<V, C::SlotTransfer>);
    return {json::field<void, V, std::string>("name", &V::name),
            json::field<SlotListCodec, V, std::vector<std::uint64_t>>("slots", &V::slots),
            json::field<void, V, std::uint64_t>("from", &V::from),
            json::field<void, V, std::uint64_t>("to", &V::to),
            json::field<void, V, std::uint64_t>("now_ms", &V::now_ms)};
  }
}

// This and the following specializations must stand before the json_record definitions, which
// instantiate fields_of through variant_record.
template <>
std::vector<json::JsonField<C::Init>> fields_of() {
  return {field("cluster_id", &C::Init::cluster_id), field("ca", &C::Init::ca), field("first", &C::Init::first)};
}
template <>
std::vector<json::JsonField<C::Invite>> fields_of() {
  return {field("token_sha256", &C::Invite::token_sha256), field("created_ms", &C::Invite::created_ms),
          field("expires_ms", &C::Invite::expires_ms)};
}
template <>
std::vector<json::JsonField<C::Join>> fields_of() {
  // The time travels inside the command: applying a join compares invitation expiries with now_ms
  // and reads no clock, so the same command on the same state gives the same outcome.
  return {field("token_sha256", &C::Join::token_sha256), field("member", &C::Join::member),
          field("now_ms", &C::Join::now_ms)};
}
template <>
std::vector<json::JsonField<C::Leave>> fields_of() {
  return {field("id", &C::Leave::id)};
}
template <>
std::vector<json::JsonField<C::Update>> fields_of() {
  // Applying an update overwrites the address, URL and version together, so a sender has to fill
  // in the ones that stay the same too.
  return {field("id", &C::Update::id), field("mesh_addr", &C::Update::mesh_addr),
          field("api_url", &C::Update::api_url), field("version", &C::Update::version)};
}
template <>
std::vector<json::JsonField<C::Spread>> fields_of() {
  return {field("name", &C::Spread::name), field("db", &C::Spread::db)};
}
template <>
std::vector<json::JsonField<C::Unspread>> fields_of() {
  return {field("name", &C::Unspread::name)};
}
template <>
std::vector<json::JsonField<C::Drain>> fields_of() {
  return {field("id", &C::Drain::id)};
}
template <>
std::vector<json::JsonField<C::Promote>> fields_of() {
  return {field("id", &C::Promote::id)};
}

template <class V>
const JsonRecord<V>& variant_record() {
  // One static per V, initialized on the first call even when threads race for it, so the returned
  // reference stays valid until program exit. A kVariant of `Leave` gives the title `struct
  // variant Command::Leave`.
  static const JsonRecord<V> r("struct variant Command::" + std::string(V::kVariant), fields_of<V>());
  return r;
}

using Variants = VariantCodec<C::Variant>;

}  // namespace

const JsonRecord<C::Init>& C::Init::json_record() { return variant_record<C::Init>(); }
const JsonRecord<C::Invite>& C::Invite::json_record() { return variant_record<C::Invite>(); }
const JsonRecord<C::Join>& C::Join::json_record() { return variant_record<C::Join>(); }
const JsonRecord<C::Leave>& C::Leave::json_record() { return variant_record<C::Leave>(); }
const JsonRecord<C::Update>& C::Update::json_record() { return variant_record<C::Update>(); }
const JsonRecord<C::Spread>& C::Spread::json_record() { return variant_record<C::Spread>(); }
const JsonRecord<C::Unspread>& C::Unspread::json_record() { return variant_record<C::Unspread>(); }
const JsonRecord<C::MoveStart>& C::MoveStart::json_record() { return variant_record<C::MoveStart>(); }
const JsonRecord<C::MoveFreeze>& C::MoveFreeze::json_record() { return variant_record<C::MoveFreeze>(); }
const JsonRecord<C::MoveComplete>& C::MoveComplete::json_record() { return variant_record<C::MoveComplete>(); }
const JsonRecord<C::MoveAbandon>& C::MoveAbandon::json_record() { return variant_record<C::MoveAbandon>(); }
const JsonRecord<C::Drain>& C::Drain::json_record() { return variant_record<C::Drain>(); }
const JsonRecord<C::CopyStart>& C::CopyStart::json_record() { return variant_record<C::CopyStart>(); }
const JsonRecord<C::CopyFreeze>& C::CopyFreeze::json_record() { return variant_record<C::CopyFreeze>(); }
const JsonRecord<C::CopyComplete>& C::CopyComplete::json_record() { return variant_record<C::CopyComplete>(); }
const JsonRecord<C::CopyAbandon>& C::CopyAbandon::json_record() { return variant_record<C::CopyAbandon>(); }
const JsonRecord<C::Promote>& C::Promote::json_record() { return variant_record<C::Promote>(); }

JsonResult<void> CommandCodec::read(JsonReader& r, Command& v) { return Variants::read(r, v.value); }

void CommandCodec::write(JsonWriter& w, const Command& v) { Variants::write(w, v.value); }

// The command needs its codec named because a Command is a wrapper around a variant. The text
// {"rid":3,"cmd":{"Leave":{"id":5}}} stands for rid 3 and a Leave of member 5.
const JsonRecord<Proposal>& Proposal::json_record() {
  static const JsonRecord<Proposal> r("struct Proposal", {
      field("rid", &Proposal::rid),
      field<CommandCodec>("cmd", &Proposal::cmd),
  });
  return r;
}

// Appends to `out` and keeps what the caller already has there.
void Proposal::serialize(std::string& out) const { out += encode_mesh(*this); }

JsonResult<Proposal> decode_proposal(std::string_view bytes) { return decode_mesh<Proposal>(bytes); }

}  // namespace tarvik::mesh
