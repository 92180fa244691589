// The persisted JSON records of the stream file, declared as field tables over the system's
// one JSON reader and writer. Fields are written in table order, every field always present.

#include "tarvik-json/record.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::inline json {

template <>
struct JsonCodec<std::int16_t> {
  static JsonResult<void> read(JsonReader& r, std::int16_t& v) {
    std::int64_t x = TARVIK_TRY(r.read_i64("i16"));
    // The value is read as 64 bits and checked before the cast. Without the check 40000 would wrap
    // to -25536 and pass for a valid number; -32768 and 32767 themselves are accepted.
    if (x < -32768 || x > 32767) return std::unexpected(r.error("invalid value: integer out of range for i16"));
    v = static_cast<std::int16_t>(x);
    return {};
  }
  static void write(JsonWriter& w, std::int16_t v) { w.i64(v); }
};

// A pair is a two-element array.
template <class A, class B>
struct JsonCodec<std::pair<A, B>> {
  // Both elements are required and a third is refused: [5,90] reads as {5, 90}, while [], [5] and
  // [5,90,1] each fail with their own message. On a failure part way v.first may already be
  // overwritten, so v must not be used after an error.
  static JsonResult<void> read(JsonReader& r, std::pair<A, B>& v) {
    TARVIK_TRY(r.begin_array());
    if (!TARVIK_TRY(r.next_element(true))) return std::unexpected(r.error("invalid length 0, expected a pair"));
    TARVIK_TRY(JsonCodec<A>::read(r, v.first));
    if (!TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("invalid length 1, expected a pair"));
    TARVIK_TRY(JsonCodec<B>::read(r, v.second));
    if (TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("trailing element, expected a pair"));
    return {};
  }
  static void write(JsonWriter& w, const std::pair<A, B>& v) {
    w.begin_array();
    JsonCodec<A>::write(w, v.first);
    JsonCodec<B>::write(w, v.second);
    w.end_array();
  }
};

template <>
struct JsonEnum<tarvik::stream::TxnState> {
  // These strings are the stored form of a transaction's state, so renaming one changes the
  // persisted format.
  static constexpr std::array<std::string_view, 3> names = {"Ongoing", "PrepareCommit", "PrepareAbort"};
};

}  // namespace tarvik::json

namespace tarvik::stream {

namespace {

using json::Absent;
using json::field;
using json::JsonRecord;

// A field of a record that extends a plain struct: the member pointer is the base's.
template <class D, class M, class B>
json::JsonField<D> fld(std::string_view name, M B::*member) {
  // A pointer such as &TopicConfigRec::retention_ms has a type that names TopicConfig, where the
  // member is declared, while the table is over D. The cast to a pointer into D is valid because B
  // is a base of D.
  return field<void, D, M>(name, static_cast<M D::*>(member));
}

// Reduces any reader error to nullopt. The decode functions below therefore cannot tell their
// callers why a record failed, only that it did.
template <class T>
std::optional<T> decode(std::string_view json) {
  auto r = json::decode_json<T>(json);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Adds a table but no data to its base, so it can be built as TopicConfigRec{config} and cut back
// to TopicConfig without loss. Each field has a default for when it is missing, so a record stored
// without, say, maxMessageBytes still decodes.
struct TopicConfigRec : TopicConfig {
  static const JsonRecord<TopicConfigRec>& json_record() {
    // The table is built on the first call and shared by later ones; the language makes that first
    // build thread-safe. The names in it are the stored keys.
    static const JsonRecord<TopicConfigRec> r(
        "struct TopicConfig",
        {
            fld<TopicConfigRec>("retentionMs", &TopicConfigRec::retention_ms).when_absent(Absent::fill_default),
            fld<TopicConfigRec>("retentionBytes", &TopicConfigRec::retention_bytes).when_absent(Absent::fill_default),
            fld<TopicConfigRec>("cleanupPolicy", &TopicConfigRec::cleanup_policy).when_absent(Absent::fill_default),
            fld<TopicConfigRec>("maxMessageBytes", &TopicConfigRec::max_message_bytes).when_absent(Absent::fill_default),
            fld<TopicConfigRec>("deleteRetentionMs", &TopicConfigRec::delete_retention_ms).when_absent(Absent::fill_default),
            fld<TopicConfigRec>("messageTimestampType", &TopicConfigRec::message_timestamp_type).when_absent(Absent::fill_default),
            fld<TopicConfigRec>("other", &TopicConfigRec::other).when_absent(Absent::fill_default),
        });
    return r;
  }
};

// encode_topic fills this by position, so moving a member without changing the initializer there
// breaks the build or puts a value in the wrong field. The nested config has to be TopicConfigRec,
// the type that carries a table.
struct TopicRec {
  std::string name;
  std::uint32_t partitions = 0;
  TopicConfigRec config;
  std::int64_t created_at = 0;
  std::string id;
  static const JsonRecord<TopicRec>& json_record() {
    static const JsonRecord<TopicRec> r("struct Topic", {
                                                            field("name", &TopicRec::name),
                                                            field("partitions", &TopicRec::partitions),
                                                            field("config", &TopicRec::config),
                                                            field("createdAt", &TopicRec::created_at),
                                                            field("id", &TopicRec::id),
                                                        });
    return r;
  }
};

struct StateRec : PartitionState {
  static const JsonRecord<StateRec>& json_record() {
    static const JsonRecord<StateRec> r(
        "struct PartitionState",
        {
            fld<StateRec>("next", &StateRec::next).when_absent(Absent::fill_default),
            fld<StateRec>("start", &StateRec::start).when_absent(Absent::fill_default),
            fld<StateRec>("size", &StateRec::size).when_absent(Absent::fill_default),
            fld<StateRec>("aborted", &StateRec::aborted).when_absent(Absent::fill_default),
            fld<StateRec>("open", &StateRec::open).when_absent(Absent::fill_default),
            fld<StateRec>("last_compaction", &StateRec::last_compaction).when_absent(Absent::fill_default),
            fld<StateRec>("records_since_compaction", &StateRec::records_since_compaction).when_absent(Absent::fill_default),
        });
    return r;
  }
};

struct OffsetRec : CommittedOffset {
  static const JsonRecord<OffsetRec>& json_record() {
    static const JsonRecord<OffsetRec> r(
        "struct CommittedOffset",
        {
            fld<OffsetRec>("offset", &OffsetRec::offset).when_absent(Absent::fill_default),
            fld<OffsetRec>("metadata", &OffsetRec::metadata).when_absent(Absent::fill_default),
            fld<OffsetRec>("committed_at", &OffsetRec::committed_at).when_absent(Absent::fill_default),
            fld<OffsetRec>("leader_epoch", &OffsetRec::leader_epoch).when_absent(Absent::fill_default),
        });
    return r;
  }
};

// [group, topic, partition, offset, metadata]
struct TxnOffsetRec : TxnOffset {
  // The table order gives each value its place in the array, so it has to match the calls in
  // JsonCodec<TxnOffset>::write below. Swapping partition and offset in one of the two alone would
  // exchange the numbers on reading.
  static const JsonRecord<TxnOffsetRec>& json_record() {
    static const JsonRecord<TxnOffsetRec> r("struct TxnOffset", {
                                                                    fld<TxnOffsetRec>("group", &TxnOffsetRec::group),
                                                                    fld<TxnOffsetRec>("topic", &TxnOffsetRec::topic),
                                                                    fld<TxnOffsetRec>("partition", &TxnOffsetRec::partition),
                                                                    fld<TxnOffsetRec>("offset", &TxnOffsetRec::offset),
                                                                    fld<TxnOffsetRec>("metadata", &TxnOffsetRec::metadata),
                                                                });
    return r;
  }
};

}  // namespace
}  // namespace tarvik::stream

namespace tarvik::inline json {
// Inside a transaction the offsets travel as positional arrays.
template <>
struct JsonCodec<tarvik::stream::TxnOffset> {
  using Rec = tarvik::stream::TxnOffsetRec;
  // Reads through a local TxnOffsetRec because the table's member pointers belong to that type,
  // then assigns the base part to v. When the read fails v is left untouched.
  static JsonResult<void> read(JsonReader& r, tarvik::stream::TxnOffset& v) {
    Rec rec;
    TARVIK_TRY(Rec::json_record().read(r, rec));
    v = rec;
    return {};
  }
  // Writes the values one by one instead of going through the table. Group g, topic orders,
  // partition 3, offset 42 and empty metadata become ["g","orders",3,42,""].
  static void write(JsonWriter& w, const tarvik::stream::TxnOffset& v) {
    w.begin_array();
    w.string(v.group);
    w.string(v.topic);
    w.u64(v.partition);
    w.i64(v.offset);
    w.string(v.metadata);
    w.end_array();
  }
};
}  // namespace tarvik::json

namespace tarvik::stream {
namespace {

// Must stay below JsonCodec<TxnOffset>: this table needs that codec for the offsets list, and a
// specialization has to be declared before its first use.
struct TxnRec : Txn {
  static const JsonRecord<TxnRec>& json_record() {
    static const JsonRecord<TxnRec> r("struct Txn", {
                                                        fld<TxnRec>("partitions", &TxnRec::partitions),
                                                        fld<TxnRec>("offsets", &TxnRec::offsets),
                                                        fld<TxnRec>("groups", &TxnRec::groups),
                                                        fld<TxnRec>("state", &TxnRec::state),
                                                        fld<TxnRec>("started_at", &TxnRec::started_at),
                                                        fld<TxnRec>("timeout_ms", &TxnRec::timeout_ms),
                                                    });
    return r;
  }
};

// A member-by-member copy of Producer rather than a derived type, because txn has to hold a
// TxnRec, the type with a table, where Producer holds a Txn. A new member of Producer that is to
// be persisted must be added here, to the table, and to both encode_producer and decode_producer.
struct ProducerRec {
  std::int64_t id = 0;
  std::int16_t epoch = 0;
  std::optional<std::string> transactional_id;
  // The pair codec above stores each value as a two-element array, so an entry has the form
  // "key":[7,120].
  std::map<std::string, std::pair<std::int32_t, std::int64_t>> seqs;
  std::optional<TxnRec> txn;
  std::int64_t last_seen = 0;
  static const JsonRecord<ProducerRec>& json_record() {
    static const JsonRecord<ProducerRec> r(
        "struct Producer",
        {
            field("id", &ProducerRec::id).when_absent(Absent::fill_default),
            field("epoch", &ProducerRec::epoch).when_absent(Absent::fill_default),
            field("transactional_id", &ProducerRec::transactional_id),
            field("seqs", &ProducerRec::seqs).when_absent(Absent::fill_default),
            field("txn", &ProducerRec::txn),
            field("last_seen", &ProducerRec::last_seen).when_absent(Absent::fill_default),
        });
    return r;
  }
};

}  // namespace

std::string encode_topic(const Topic& t) {
  TopicRec r{t.name, t.partitions, TopicConfigRec{t.config}, t.created_at, t.id};
  return json::encode_json(r);
}

std::optional<Topic> decode_topic(std::string_view json) {
  auto r = decode<TopicRec>(json);
  if (!r) return std::nullopt;
  return Topic{std::move(r->name), r->partitions, std::move(r->config), r->created_at, std::move(r->id)};
}

std::string encode_partition_state(const PartitionState& s) { return json::encode_json(StateRec{s}); }
std::optional<PartitionState> decode_partition_state(std::string_view json) {
  auto r = decode<StateRec>(json);
  if (!r) return std::nullopt;
  // Converts the record to its base. StateRec holds no data of its own, so the slice drops
  // nothing.
  return PartitionState(std::move(*r));
}

std::string encode_committed_offset(const CommittedOffset& c) { return json::encode_json(OffsetRec{c}); }
std::optional<CommittedOffset> decode_committed_offset(std::string_view json) {
  auto r = decode<OffsetRec>(json);
  if (!r) return std::nullopt;
  return CommittedOffset(std::move(*r));
}

std::string encode_producer(const Producer& p) {
  // Positional, in ProducerRec's member order. The transaction goes in as nullopt and is wrapped
  // in a TxnRec by the next line when there is one.
  ProducerRec r{p.id, p.epoch, p.transactional_id, p.seqs, std::nullopt, p.last_seen};
  if (p.txn) r.txn = TxnRec{*p.txn};
  return json::encode_json(r);
}

std::optional<Producer> decode_producer(std::string_view json) {
  auto r = decode<ProducerRec>(json);
  if (!r) return std::nullopt;
  Producer p{r->id, r->epoch, std::move(r->transactional_id), std::move(r->seqs), std::nullopt, r->last_seen};
  // Cuts TxnRec back to Txn. Without a stored transaction p.txn stays nullopt, which the
  // transaction methods take to mean that none is open.
  if (r->txn) p.txn = Txn(std::move(*r->txn));
  return p;
}

}  // namespace tarvik::stream
