/*
 * Defines the JSON form of the cluster state and of the records nested in it. Each json_record()
 * hands out one static table that pairs stored key names with C++ members, and encode_mesh and
 * decode_mesh are the way in from here. Fields that need a special shape name a codec, and fields
 * marked with kDefault may be missing from the text. The key strings are the stored format:
 * renaming a C++ member leaves it alone, while changing a string breaks reading of existing text.
 */
#include "tarvik-mesh/state/cluster_state_json.hpp"

#include <expected>
#include <utility>

namespace tarvik::mesh {

namespace {

// One remembered outcome: [rid,{"Ok":null}] or [rid,{"Err":"text"}].
struct RecentCodec {
  using Held = std::pair<std::uint64_t, std::expected<Unit, std::string>>;
  using Pair = PairCodec<std::uint64_t, std::expected<Unit, std::string>, json::JsonCodec<std::uint64_t>,
                         OutcomeCodec<Unit, UnitCodec>>;

  // Reads through a plain pair and then copies over, so [7,{"Err":"x"}] becomes rid 7 with the
  // error "x". The target stays untouched if reading fails.
  static JsonResult<void> read(JsonReader& r, RecentOutcome& v) {
    // Named as the pair it is, not as a list of any length.
    if (r.peek() != '[') return std::unexpected(r.invalid_type("a tuple of size 2"));
    Held held;
    TARVIK_TRY(Pair::read(r, held));
    v.rid = held.first;
    // Assigning an empty value resets the outcome to success, whatever it held before.
    if (held.second) v.outcome = {};
    else v.outcome = std::unexpected(std::move(held.second.error()));
    return {};
  }
  static void write(JsonWriter& w, const RecentOutcome& v) {
    // Starts as a success and is replaced by the error text if the outcome failed.
    Held held{v.rid, Unit{}};
    if (!v.outcome) held.second = std::unexpected(v.outcome.error());
    Pair::write(w, held);
  }
};

// Keeps the order of the deque, which carries meaning: apply_proposal() appends the newest outcome
// and drops the oldest from the front.
struct RecentListCodec {
  // Does not cut the list to recent_limit; apply_proposal() does that when it records the next new
  // rid.
  static JsonResult<void> read(JsonReader& r, std::deque<RecentOutcome>& v) {
    v.clear();
    TARVIK_TRY(r.begin_array());
    for (bool first = true;; first = false) {
      if (!TARVIK_TRY(r.next_element(first))) break;
      // Each element is created in the deque first and then filled, so a failed read leaves an
      // unfinished last element behind.
      TARVIK_TRY(RecentCodec::read(r, v.emplace_back()));
    }
    return {};
  }
  static void write(JsonWriter& w, const std::deque<RecentOutcome>& v) {
    w.begin_array();
    for (const RecentOutcome& o : v) RecentCodec::write(w, o);
    w.end_array();
  }
};

constexpr Absent kDefault = Absent::fill_default;

}  // namespace

// Replaces the old content. Only reading is done by hand, to pass kCountWord to the number reader;
// writing uses the ordinary list codec.
JsonResult<void> SlotListCodec::read(JsonReader& r, std::vector<std::uint64_t>& v) {
  v.clear();
  TARVIK_TRY(r.begin_array());
  for (bool first = true;; first = false) {
    if (!TARVIK_TRY(r.next_element(first))) break;
    v.push_back(TARVIK_TRY(r.read_u64(kCountWord)));
  }
  return {};
}

void SlotListCodec::write(JsonWriter& w, const std::vector<std::uint64_t>& v) {
  json::JsonCodec<std::vector<std::uint64_t>>::write(w, v);
}

const JsonRecord<Ca>& Ca::json_record() {
  static const JsonRecord<Ca> r("struct Ca", {
      field("cert_pem", &Ca::cert_pem),
      field("key_pem", &Ca::key_pem),
      field("name", &Ca::name),
  });
  return r;
}

const JsonRecord<NodeCert>& NodeCert::json_record() {
  static const JsonRecord<NodeCert> r("struct NodeCert", {
      field("cert_pem", &NodeCert::cert_pem),
      field("key_pem", &NodeCert::key_pem),
  });
  return r;
}

// Appends to the string, so text the caller already put there stays.
void NodeCert::serialize(std::string& out) const { out += encode_mesh(*this); }

// Indents the finished compact text instead of writing a second way, so both forms carry the same
// fields.
void NodeCert::serialize_pretty(std::string& out) const { out += indent_json(encode_mesh(*this)); }

const JsonRecord<Member>& Member::json_record() {
  static const JsonRecord<Member> r("struct Member", {
      field("id", &Member::id),
      field("name", &Member::name),
      field("meshAddr", &Member::mesh_addr),
      field("apiUrl", &Member::api_url),
      field("version", &Member::version),
      field("joinedMs", &Member::joined_ms),
      field("certSha256", &Member::cert_sha256),
  });
  return r;
}

const JsonRecord<Invite>& Invite::json_record() {
  static const JsonRecord<Invite> r("struct Invite", {
      field("createdMs", &Invite::created_ms),
      field("expiresMs", &Invite::expires_ms),
  });
  return r;
}

const JsonRecord<SlotMove>& SlotMove::json_record() {
  static const JsonRecord<SlotMove> r("struct SlotMove", {
      field<SlotListCodec>("slots", &SlotMove::slots),
      field("from", &SlotMove::from),
      field("to", &SlotMove::to),
      field("startedMs", &SlotMove::started_ms),
  });
  return r;
}

// Fields after the first three came with moves and copies: a layout written before them
// still reads, as one with nothing running and no copies.
const JsonRecord<SpreadDb>& SpreadDb::json_record() {
  // Any further field needs the same when_absent mark if layouts stored before it are to stay
  // readable.
  static const JsonRecord<SpreadDb> r("struct SpreadDb", {
      field("home", &SpreadDb::home),
      field("slots", &SpreadDb::slots),
      field("createdMs", &SpreadDb::created_ms),
      field("version", &SpreadDb::version).when_absent(kDefault),
      field("moving", &SpreadDb::moving).when_absent(kDefault),
      field<SlotListCodec>("frozen", &SpreadDb::frozen).when_absent(kDefault),
      field("copies", &SpreadDb::copies).when_absent(kDefault),
      field("copying", &SpreadDb::copying).when_absent(kDefault),
  });
  return r;
}

const JsonRecord<ClusterState>& ClusterState::json_record() {
  // JSON object keys are strings, so the members map with its integer ids needs its own codec. The
  // recent outcomes are stored with the state so that a repeated rid is still answered from the
  // record after a reload; where that field is absent, such a proposal would be applied again.
  static const JsonRecord<ClusterState> r("struct ClusterState", {
      field("clusterId", &ClusterState::cluster_id),
      field("ca", &ClusterState::ca),
      field<IntegerMapCodec<Member>>("members", &ClusterState::members),
      field("invites", &ClusterState::invites),
      field("revoked", &ClusterState::revoked).when_absent(kDefault),
      field("spread", &ClusterState::spread).when_absent(kDefault),
      field("draining", &ClusterState::draining).when_absent(kDefault),
      field<RecentListCodec>("recent", &ClusterState::recent).when_absent(kDefault),
  });
  return r;
}

void ClusterState::serialize(std::string& out) const { out += encode_mesh(*this); }

JsonResult<ClusterState> decode_cluster_state(std::string_view bytes) { return decode_mesh<ClusterState>(bytes); }

}  // namespace tarvik::mesh
