// Change events kept in the store until they are handed on: each is written in the commit of
// the change it tells of, so an acknowledged change never lacks its event and an event never
// tells of a change that did not commit.

#include "internal.hpp"
#include "tarvik-json/reader.hpp"

namespace tarvik::objects {

using namespace detail;

namespace {

// Keeps events in the kEvents tree under their sequence number as eight bytes, highest first, so
// that key order is number order: 258 ends in the bytes 01 02. write_event adds an event to the
// caller's open transaction, and the caller runs tell_listener once that has committed. The
// listener gets no arguments; events are read with pending_events and stay stored until
// drop_events erases them.
std::string sequence_key(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
  return out;
}

// Undoes sequence_key: 01 02 gives (1 << 8) | 2 = 258. The bytes must be read as unsigned, or one
// from 0x80 up could turn negative and set all the higher bits.
std::uint64_t sequence_of(std::string_view key) {
  std::uint64_t n = 0;
  for (unsigned char c : key) n = (n << 8) | c;
  return n;
}

std::string text_member(const json::JsonObject& event, std::string_view name) {
  const json::JsonValue* v = event.find(name);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

ObjectResult<void> ObjectStore::write_event(vellistor::WriteTxn& txn, const ObjectCaller& caller,
                                            const json::JsonObject& event, bool& announced) {
  // Leaves `announced` as the caller set it and uses up no sequence number.
  if (!caller.announce) return {};
  const std::string value = json::JsonValue(event).dump();
  // The number is taken before the commit, so a transaction that is given up leaves a gap; readers
  // rely on the order only.
  TARVIK_TRY(store_try(txn.insert(kEvents, sequence_key(next_event_++), value)));
  announced = true;
  return {};
}

void ObjectStore::tell_listener() {
  std::function<void()> listener;
  {
    std::lock_guard lock(listener_mu_);
    // Copied under the lock and called outside it, so a listener may itself call
    // set_event_listener without deadlock. One replaced meanwhile can still be called once more.
    listener = listener_;
  }
  if (listener) listener();
}

void ObjectStore::set_event_listener(std::function<void()> listener) {
  {
    std::lock_guard lock(listener_mu_);
    listener_ = std::move(listener);
  }
  // Events stored before this listener was set would otherwise wait for the next change. One is
  // enough to know.
  auto waiting = pending_events(1);
  if (waiting && !waiting->empty()) tell_listener();
}

ObjectResult<std::vector<StoredEvent>> ObjectStore::pending_events(std::size_t limit) const {
  std::vector<StoredEvent> out;
  // The callback tests the limit after adding, so a limit of 0 would still return one event.
  if (limit == 0) return out;
  auto snap = store_.begin_read();
  TARVIK_TRY(store_try(snap.scan(kEvents, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                                 [&](vellistor::BytesView k, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
                                   StoredEvent e;
                                   e.sequence = sequence_of(k);
                                   e.value = TARVIK_TRY(snap.read_value(v));
                                   out.push_back(std::move(e));
                                   return out.size() >= limit;
                                 })));
  // An event whose value does not parse as an object is still returned, without a key, so its
  // sequence can be dropped.
  for (StoredEvent& e : out) {
    auto parsed = json::parse_json_value(e.value);
    if (parsed && parsed->is_object())
      e.key = text_member(parsed->as_object(), "bucket") + "/" + text_member(parsed->as_object(), "key");
  }
  return out;
}

ObjectResult<void> ObjectStore::drop_events(std::uint64_t sequence) {
  const std::string last = sequence_key(sequence);
  return write_records([&](vellistor::WriteTxn& txn) -> ObjectResult<void> {
    // The bound is included: dropping 5 erases every event up to and including 5 and keeps 6.
    return store_try(txn.erase_range(kEvents, vellistor::KeyBound::unbounded(), vellistor::KeyBound::included(last)));
  });
}

namespace detail {

// The sequence after the last event kept from an earlier run.
ObjectResult<std::uint64_t> next_event_sequence(vellistor::Store& store) {
  auto snap = store.begin_read();
  std::uint64_t last = 0;
  vellistor::ScanOptions backwards;
  backwards.reverse = true;
  TARVIK_TRY(store_try(snap.scan(kEvents, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                                 [&](vellistor::BytesView k, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                                   // Read backwards, the first key holds the highest number, so
                                   // the scan stops there. With no events `last` stays 0 and
                                   // numbering starts at 1.
                                   last = sequence_of(k);
                                   return true;
                                 },
                                 backwards)));
  return last + 1;
}

}  // namespace detail

}  // namespace tarvik::objects
