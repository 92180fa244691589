// Buckets: named containers of objects. Only the database's own credential changes them.

#include <fmt/format.h>

#include "internal.hpp"

namespace tarvik::objects {

using namespace detail;

namespace detail {
// Creates, changes, deletes and reads bucket records, kept as JSON in the kBuckets tree under the
// bucket's name. The calls that change something refuse a caller without `own` before they touch
// the store, then do their work in one write transaction. Creation and deletion put an event into
// that same transaction and wake the listener only after the commit; changing the public flag
// writes no event. The reading calls work on a snapshot and take no caller, so they check no
// rights.
ObjectError no_such_bucket_error(std::string_view name) {
  return {"NoSuchBucket", fmt::format("bucket \"{}\" does not exist", name)};
}
}  // namespace detail

ObjectResult<Bucket> ObjectStore::create_bucket(const ObjectCaller& caller, const std::string& name, bool is_public) {
  if (!caller.own) return std::unexpected(ObjectError{"AccessDenied", "only the database's own credential may create buckets"});
  TARVIK_TRY(check_bucket_name(name));
  auto txn = TARVIK_TRY(begin_write(store_));
  // Looked up inside the write transaction: two callers creating the same name take the writer
  // slot in turn, and the second finds the first one's record.
  if (TARVIK_TRY(store_try(txn.get(kBuckets, name))))
    return std::unexpected(ObjectError{"BucketAlreadyExists", fmt::format("bucket \"{}\" already exists", name)});
  Bucket b{name, now_time_text(), is_public};
  TARVIK_TRY(store_try(txn.insert(kBuckets, name, json::encode_json(b))));
  bool announced = false;
  TARVIK_TRY(write_bucket_event(txn, caller, name, "bucket.created", announced));
  TARVIK_TRY(store_try(txn.commit()));
  // Only after the commit, since a listener that reads the pending events would not find this one
  // before it.
  if (announced) tell_listener();
  return b;
}

ObjectResult<void> ObjectStore::delete_bucket(const ObjectCaller& caller, const std::string& name) {
  if (!caller.own) return std::unexpected(ObjectError{"AccessDenied", "only the database's own credential may delete buckets"});
  TARVIK_TRY(bucket(name));
  auto txn = TARVIK_TRY(begin_write(store_));
  bool holds = false;
  vellistor::ScanOptions opts;
  // The slash ends the name, so deleting "a" finds "a/x" but is not held up by "ab/x".
  opts.prefix = name + "/";
  TARVIK_TRY(store_try(txn.scan(kObjects, vellistor::KeyBound::included(*opts.prefix), vellistor::KeyBound::unbounded(),
                                [&](vellistor::BytesView, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                                  holds = true;
                                  // One key is enough to refuse, so the scan stops at the first.
                                  return true;
                                },
                                opts)));
  // The scan and the erase share one write transaction, so no object can be committed between
  // them. Nothing has been written yet when this returns.
  if (holds) return std::unexpected(ObjectError{"BucketNotEmpty", "the bucket still holds objects"});
  TARVIK_TRY(store_try(txn.erase(kBuckets, name)));
  bool announced = false;
  TARVIK_TRY(write_bucket_event(txn, caller, name, "bucket.deleted", announced));
  TARVIK_TRY(store_try(txn.commit()));
  if (announced) tell_listener();
  return {};
}

// The event has no "key" member, so pending_events gives it the key "photos/" for a bucket named
// "photos".
ObjectResult<void> ObjectStore::write_bucket_event(vellistor::WriteTxn& txn, const ObjectCaller& caller,
                                                   const std::string& name, const char* what, bool& announced) {
  json::JsonObject event;
  event.set("bucket", name);
  event.set("event", what);
  return write_event(txn, caller, event, announced);
}

// The record is read again inside the write, so a bucket deleted meanwhile is not brought back.
ObjectResult<Bucket> ObjectStore::set_bucket_public(const ObjectCaller& caller, const std::string& name,
                                                    bool is_public) {
  if (!caller.own) return std::unexpected(ObjectError{"AccessDenied", "only the database's own credential may change buckets"});
  // Answers for an unknown bucket from a snapshot, before waiting for the writer slot.
  TARVIK_TRY(bucket(name));
  auto txn = TARVIK_TRY(begin_write(store_));
  auto stored = TARVIK_TRY(store_try(txn.get(kBuckets, name)));
  if (!stored) return std::unexpected(no_such_bucket_error(name));
  Bucket b = TARVIK_TRY(decode<Bucket>(*stored));
  // Only the flag is replaced; the name and creation time stay as stored.
  b.is_public = is_public;
  TARVIK_TRY(store_try(txn.insert(kBuckets, name, json::encode_json(b))));
  TARVIK_TRY(store_try(txn.commit()));
  return b;
}

ObjectResult<Bucket> ObjectStore::bucket(const std::string& name) const {
  auto snap = store_.begin_read();
  auto stored = TARVIK_TRY(store_try(snap.get(kBuckets, name)));
  if (!stored) return std::unexpected(no_such_bucket_error(name));
  return decode<Bucket>(*stored);
}

ObjectResult<std::vector<Bucket>> ObjectStore::list_buckets() const {
  auto snap = store_.begin_read();
  std::vector<std::string> values;
  TARVIK_TRY(store_try(snap.scan(kBuckets, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                                 [&](vellistor::BytesView, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
                                   values.push_back(TARVIK_TRY(snap.read_value(v)));
                                   return false;
                                 })));
  // Decoded after the scan, because the callback can only fail with the store's error type and a
  // bad record is an ObjectError. One record that does not decode fails the whole list.
  std::vector<Bucket> out;
  for (const auto& v : values) out.push_back(TARVIK_TRY(decode<Bucket>(v)));
  return out;
}

}  // namespace tarvik::objects
