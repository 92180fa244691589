#include "tarvik-mesh/state/command_json.hpp"

#include <array>
#include <concepts>
#include <utility>
#include <variant>

#include "tarvik-mesh/state/cluster_state_json.hpp"

namespace tarvik::mesh {

namespace {

using C = Command;

// In the order of the variant, which is also the order the reader lists them in when a name
// is none of them.
constexpr std::array<std::string_view, 17> kNames = {
    "Init",        "Invite",       "Join",     "Leave",     "Update",     "Spread",
    "Unspread",    "MoveStart",    "MoveFreeze", "MoveComplete", "MoveAbandon", "Drain",
    "CopyStart",   "CopyFreeze",   "CopyComplete", "CopyAbandon", "Promote"};
static_assert(kNames.size() == std::variant_size_v<C::Variant>);

constexpr auto kForms = [] {
  std::array<VariantForm, kNames.size()> f{};
  f.fill(VariantForm::fields);
  return f;
}();

// The field tables of the variants. The move and copy steps share their members through a
// base, so their fields are bound to the variant itself: each variant keeps its own texts.
template <class V>
std::vector<core::JsonField<V>> fields_of() {
  if constexpr (std::derived_from<V, C::Step>) {
    return {core::field<void, V, std::string>("name", &V::name)};
  } else {
    static_assert(std::derived_from<V, C::SlotTransfer>);
    return {core::field<void, V, std::string>("name", &V::name),
            core::field<SlotListCodec, V, std::vector<std::uint64_t>>("slots", &V::slots),
            core::field<void, V, std::uint64_t>("from", &V::from),
            core::field<void, V, std::uint64_t>("to", &V::to),
            core::field<void, V, std::uint64_t>("now_ms", &V::now_ms)};
  }
}

template <>
std::vector<core::JsonField<C::Init>> fields_of() {
  return {field("cluster_id", &C::Init::cluster_id), field("ca", &C::Init::ca), field("first", &C::Init::first)};
}
template <>
std::vector<core::JsonField<C::Invite>> fields_of() {
  return {field("token_sha256", &C::Invite::token_sha256), field("created_ms", &C::Invite::created_ms),
          field("expires_ms", &C::Invite::expires_ms)};
}
template <>
std::vector<core::JsonField<C::Join>> fields_of() {
  return {field("token_sha256", &C::Join::token_sha256), field("member", &C::Join::member),
          field("now_ms", &C::Join::now_ms)};
}
template <>
std::vector<core::JsonField<C::Leave>> fields_of() {
  return {field("id", &C::Leave::id)};
}
template <>
std::vector<core::JsonField<C::Update>> fields_of() {
  return {field("id", &C::Update::id), field("mesh_addr", &C::Update::mesh_addr),
          field("api_url", &C::Update::api_url), field("version", &C::Update::version)};
}
template <>
std::vector<core::JsonField<C::Spread>> fields_of() {
  return {field("name", &C::Spread::name), field("db", &C::Spread::db)};
}
template <>
std::vector<core::JsonField<C::Unspread>> fields_of() {
  return {field("name", &C::Unspread::name)};
}
template <>
std::vector<core::JsonField<C::Drain>> fields_of() {
  return {field("id", &C::Drain::id)};
}
template <>
std::vector<core::JsonField<C::Promote>> fields_of() {
  return {field("id", &C::Promote::id)};
}

template <std::size_t I>
using VariantAt = std::variant_alternative_t<I, C::Variant>;

template <std::size_t I>
const JsonRecord<VariantAt<I>>& variant_record() {
  static const JsonRecord<VariantAt<I>> r("struct variant Command::" + std::string(kNames[I]),
                                          fields_of<VariantAt<I>>());
  return r;
}

struct VariantCodec {
  JsonResult<void> (*read)(JsonReader&, Command&);
  void (*write)(JsonWriter&, const Command&);
};

template <std::size_t... I>
constexpr std::array<VariantCodec, sizeof...(I)> make_codecs(std::index_sequence<I...>) {
  return {VariantCodec{
      [](JsonReader& r, Command& c) -> JsonResult<void> {
        VariantAt<I> v{};
        TARVIK_TRY(variant_record<I>().read(r, v));
        c.value.template emplace<I>(std::move(v));
        return {};
      },
      [](JsonWriter& w, const Command& c) { variant_record<I>().write(w, std::get<I>(c.value)); }}...};
}

constexpr auto kCodecs = make_codecs(std::make_index_sequence<kNames.size()>{});

}  // namespace

JsonResult<void> CommandCodec::read(JsonReader& r, Command& v) {
  VariantStart s = TARVIK_TRY(begin_variant(r, kNames, kForms));
  TARVIK_TRY(kCodecs[s.index].read(r, v));
  return end_variant(r);
}

void CommandCodec::write(JsonWriter& w, const Command& v) {
  const std::size_t i = v.value.index();
  begin_variant(w, kNames[i]);
  kCodecs[i].write(w, v);
  w.end_object();
}

const JsonRecord<Proposal>& Proposal::json_record() {
  static const JsonRecord<Proposal> r("struct Proposal", {
      field("rid", &Proposal::rid),
      field<CommandCodec>("cmd", &Proposal::cmd),
  });
  return r;
}

void Proposal::serialize(std::string& out) const { out += encode_mesh(*this); }

JsonResult<Proposal> decode_proposal(std::string_view bytes) { return decode_mesh<Proposal>(bytes); }

}  // namespace tarvik::mesh
