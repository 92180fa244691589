// {p}/buckets and {p}/objects: a database's buckets and objects over plain HTTP and JSON, and
// GET/HEAD /o/{db}/{bucket}/{*key}: objects of public buckets without a credential.

#include "objects/object_endpoints.hpp"

#include "access/crypto.hpp"
#include "objects/object_access.hpp"
#include "objects/object_answer.hpp"
#include "objects/object_operations.hpp"
#include "objects/url_text.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {

constexpr std::string_view kKeyNotText = "object keys are UTF-8 text; this key is not";

using json::JsonObject;
using json::JsonValue;
using objects::ObjectResult;

// Shared by the list, create and update answers, so a member changed here changes in all three.
JsonValue bucket_json(const objects::Bucket& b) {
  JsonObject o;
  o.set("createdAt", b.created_at);
  o.set("name", b.name);
  o.set("public", b.is_public);
  return o;
}

// Shared by the object listing, the "info" form of GET and the answer to PUT. The owner is always
// present, as null when the object has none, so clients need not test for the member.
JsonValue object_json(const objects::ObjectInfo& i) {
  JsonObject meta;
  for (const auto& [k, v] : i.metadata) meta.set(k, v);
  JsonValue::Array previous;
  for (const auto& v : i.previous) previous.emplace_back(v);
  JsonObject o;
  o.set("bucket", i.bucket);
  o.set("contentType", i.content_type);
  o.set("etag", i.etag);
  o.set("key", i.key);
  o.set("lastModified", i.last_modified);
  o.set("metadata", std::move(meta));
  o.set("owner", i.owner ? JsonValue(*i.owner) : JsonValue(nullptr));
  o.set("previous", std::move(previous));
  o.set("sha256", i.sha256);
  o.set("size", i.size);
  o.set("version", i.version);
  return o;
}

// Wraps the value under one named member, as in {"bucket": {…}}, so an answer can gain further
// members without changing the shape of this one.
Reply json_answer(http::status status, std::string_view member, JsonValue value) {
  JsonObject o;
  o.set(std::string(member), std::move(value));
  return json_reply(status, JsonValue(std::move(o)).dump());
}

// A parameter the route did not fill reads as an empty string and is passed on like any other
// name; the handlers have no separate error for it.
std::string path_param_or_empty(const Request& req, std::string_view name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? std::string() : it->second;
}

// The key: the rest of the path after the bucket, its escapes resolved ("+" stays a plus).
std::expected<std::string, ErrorNote> key_param(const Request& req) {
  std::string raw = path_param_or_empty(req, "key");
  std::string plus_kept;
  // Each plus is escaped before decoding, so that the decoder cannot take it for a space:
  // "a+b%20c" becomes "a%2Bb%20c" and then "a+b c".
  for (char c : raw) plus_kept += c == '+' ? std::string("%2B") : std::string(1, c);
  std::string key = url_decode_bytes(plus_kept);
  // Checked after decoding, because escapes can spell any byte: "%FF" is plain ASCII in the path
  // but not UTF-8 once resolved.
  if (!valid_utf8(key)) return std::unexpected(ErrorNote{std::string(kKeyNotText), "22021"});
  return key;
}

// An absent limit and one that is not a number both give 100. Any other number, zero included,
// goes to the store as it is; no upper bound is set here.
std::uint64_t limit_param(const std::map<std::string, std::string>& q) {
  auto it = q.find("limit");
  return it == q.end() ? 100 : decimal_value(it->second).value_or(100);
}


}  // namespace

Handler list_buckets_handler(std::shared_ptr<AppState> state) {
  // The shape the credentialed handlers follow: settle access, run the store call on the blocking
  // pool so that the coroutine's thread is not held up by it, then turn the result or its error
  // into JSON. The coroutine reads state through this closure, not through a copy in its own
  // frame, so the handler object must outlive every request it is serving.
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await object_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    // A plain pointer is enough for the job: access stays in the coroutine frame across the await
    // and its shared_ptr keeps the store alive, even if the registry lets go of it meanwhile.
    objects::ObjectStore* store = access->store.get();
    auto job = [store] { return store->list_buckets(); };
    auto buckets = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!buckets) co_return error_note_response(object_error_note(buckets.error()));
    JsonValue::Array out;
    for (const auto& b : *buckets) out.push_back(bucket_json(b));
    co_return json_answer(http::status::ok, "buckets", std::move(out));
  };
}

Handler create_bucket_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await object_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    auto body = json::parse_json_value(req.body);
    if (!body) co_return error_note_response({"invalid request body: " + body.error().to_string(), sqlstate::protocol_violation});
    const JsonValue* name = body->find("name");
    // Also catches a body that is valid JSON but has no usable name, before any work is queued on
    // the pool.
    if (!name || !name->is_string()) co_return error_note_response({R"(send {"name": …, "public": false})", sqlstate::invalid_parameter_value});
    const JsonValue* pub = body->find("public");
    // Public only on a literal true. An absent member, or a value of another type such as the
    // string "true", makes a private bucket, so a malformed request does not expose anything.
    const bool is_public = pub && pub->is_bool() && pub->as_bool();
    objects::ObjectStore* store = access->store.get();
    const objects::ObjectCaller* caller = &access->caller;
    // Points into the parsed body, which therefore has to stay in the frame, unmoved, until the
    // job is done. The same holds for the caller and the database name in access.
    const std::string* n = &name->as_string();
    AppState* s = state.get();
    const std::string* db = &access->database;
    auto job = [s, db, store, caller, n, is_public] {
      auto made = store->create_bucket(*caller, *n, is_public);
      // Only a bucket that was really made is announced. The call blocks, so it belongs inside the
      // pool job; made after the await it would hold up the coroutine's thread.
      if (made) pass_object_events(*s, *db);
      return made;
    };
    auto made = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!made) co_return error_note_response(object_error_note(made.error()));
    co_return json_answer(http::status::created, "bucket", bucket_json(*made));
  };
}

Handler update_bucket_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await object_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    auto body = json::parse_json_value(req.body);
    if (!body) co_return error_note_response({"invalid request body: " + body.error().to_string(), sqlstate::protocol_violation});
    const JsonValue* pub = body->find("public");
    // Unlike in create, the member is required and must be a boolean: it is the only thing this
    // request changes, and a default could switch a bucket's visibility unasked.
    if (!pub || !pub->is_bool()) co_return error_note_response({R"(send {"public": true|false})", sqlstate::invalid_parameter_value});
    objects::ObjectStore* store = access->store.get();
    const objects::ObjectCaller* caller = &access->caller;
    // A copy with a name of its own, because the job keeps its address; the temporary returned by
    // path_param_or_empty would be gone before the pool ran.
    const std::string name = path_param_or_empty(req, "bucket");
    const std::string* n = &name;
    const bool flag = pub->as_bool();
    auto job = [store, caller, n, flag] { return store->set_bucket_public(*caller, *n, flag); };
    auto changed = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!changed) co_return error_note_response(object_error_note(changed.error()));
    co_return json_answer(http::status::ok, "bucket", bucket_json(*changed));
  };
}

Handler delete_bucket_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await object_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    objects::ObjectStore* store = access->store.get();
    const objects::ObjectCaller* caller = &access->caller;
    const std::string name = path_param_or_empty(req, "bucket");
    const std::string* n = &name;
    AppState* s = state.get();
    const std::string* db = &access->database;
    // As in create, the events are passed on within the same job and only after the store reports
    // success, so a refused delete announces nothing.
    auto job = [s, db, store, caller, n] {
      auto gone = store->delete_bucket(*caller, *n);
      if (gone) pass_object_events(*s, *db);
      return gone;
    };
    auto gone = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!gone) co_return error_note_response(object_error_note(gone.error()));
    // Reached only when the store reported success; a failure has already left as an error note,
    // so "deleted" is never false here.
    co_return json_answer(http::status::ok, "deleted", true);
  };
}

Handler list_objects_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await object_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    const auto q = query_map(req.query);
    // Tells a parameter that is absent from one that is present but empty, which a plain string
    // could not.
    auto value = [&](const char* name) {
      auto it = q.find(name);
      return it == q.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    };
    // For the prefix and the start, absent and empty mean the same. The delimiter stays optional,
    // so the store can tell no delimiter from an empty one.
    const std::string prefix = value("prefix").value_or(""), start = value("startAfter").value_or("");
    const std::optional<std::string> delimiter = value("delimiter");
    const std::uint64_t limit = limit_param(q);
    objects::ObjectStore* store = access->store.get();
    const objects::ObjectCaller* caller = &access->caller;
    const std::string bucket = path_param_or_empty(req, "bucket");
    // Captures by reference, which holds only because everything it names is a local of this
    // coroutine, and the frame stays in place while the job is awaited. Moving the job out to run
    // on its own would leave it with dangling references.
    auto job = [&] { return store->list_objects(*caller, bucket, prefix, delimiter, start, limit); };
    auto listed = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!listed) co_return error_note_response(object_error_note(listed.error()));
    JsonValue::Array objects_out, prefixes;
    for (const auto& o : listed->objects) objects_out.push_back(object_json(o));
    for (const auto& p : listed->common_prefixes) prefixes.emplace_back(p);
    JsonObject out;
    out.set("objects", std::move(objects_out));
    out.set("prefixes", std::move(prefixes));
    out.set("truncated", listed->truncated);
    co_return json_reply(http::status::ok, JsonValue(std::move(out)).dump());
  };
}

Handler get_object_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await object_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    const auto q = query_map(req.query);
    std::optional<std::string> version;
    // An empty "version=" is passed on as an empty version and not treated as a request for the
    // current one.
    if (auto it = q.find("version"); it != q.end()) version = it->second;
    objects::ObjectStore* store = access->store.get();
    const objects::ObjectCaller* caller = &access->caller;
    const std::string bucket = path_param_or_empty(req, "bucket");
    // Decoded after access is settled, so a request without valid credentials is answered for that
    // first, whatever its key looks like.
    const auto key_text = key_param(req);
    if (!key_text) co_return error_note_response(key_text.error());
    const std::string& key = *key_text;
    auto job = [&] { return store->get_object(*caller, bucket, key, version); };
    auto found = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!found) co_return error_note_response(object_error_note(found.error()));
    // Presence alone counts, so "info=0" asks for the description too. It returns before
    // object_answer, so no blob is opened and neither Range nor If-None-Match plays a part.
    if (q.contains("info")) co_return json_answer(http::status::ok, "object", object_json(*found));
    // HEAD takes the same path as GET up to here, including the caller's rights and the version;
    // the flag only keeps the blob closed.
    auto answer = object_answer(*store, *found, req.headers, req.method == http::verb::head);
    if (!answer) co_return error_note_response(answer.error());
    co_return std::move(*answer);
  };
}

// Conditions on a write are not evaluated here, so a write that names one is refused rather
// than done regardless: If-None-Match: * must never overwrite what it meant to keep.
std::optional<ErrorNote> unkept_write_condition(const Request& req) {
  // The header's presence is enough; its value is not looked at. PUT and DELETE both ask this
  // before anything else, so a refusal comes before the credentials are checked and before the
  // body is uploaded.
  for (std::string_view h : {"if-match", "if-none-match", "if-modified-since", "if-unmodified-since"})
    if (req.headers.find(h) != req.headers.end())
      return ErrorNote{"the " + std::string(h) + " header is not supported on object writes; nothing was changed",
                       sqlstate::feature_not_supported};
  return std::nullopt;
}

Handler put_object_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    if (auto refused = unkept_write_condition(req)) co_return error_note_response(std::move(*refused));
    auto access = co_await object_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    objects::ObjectStore* store = access->store.get();
    const std::string bucket = path_param_or_empty(req, "bucket");
    const auto key = key_param(req);
    if (!key) co_return error_note_response(key.error());
    // Built from access, bucket and key, which stay in this frame until the operation has
    // finished.
    const ObjectTarget target{access->database, *store, access->caller, bucket, *key};
    AppState* s = state.get();
    Request* r = &req;
    // The upload is handed over as a callback, so the body is read when put_object_operation calls
    // for it and not before. Its error is a finished Reply, because upload and digest failures are
    // not store errors. The captures live in the closure, so receive must be kept alive until the
    // coroutine it starts has ended.
    BlobReceiver receive = [s, store, r]() -> asio::awaitable<std::expected<objects::FinishedBlob, Reply>> {
      auto blob = co_await upload_object_body(*s, *store, request_body_pieces(*r), s->object_max_bytes);
      if (!blob) co_return std::unexpected(error_note_response(blob.error()));
      // The digest a client sends with its bytes is compared, not passed over: a body changed on
      // the way must not be stored as if it had been checked.
      if (auto md5 = visible_header(r->headers, "content-md5")) {
        // The header carries the digest in base64 and the blob's etag is hex, so the given bytes
        // are decoded and written as hex before comparing: 16 bytes become 32 digits. Text that
        // does not decode counts as a mismatch.
        auto given = base64_decode_standard(trim_ascii_space(*md5));
        if (!given || hex_string(*given) != blob->etag) {
          // The blob is already sealed at this point but no object records it. It has to be
          // discarded here, since returning the error ends the only path that would have put it to
          // use.
          store->discard_blob(std::move(*blob));
          co_return std::unexpected(error_note_response(
              ErrorNote{"the body does not match its Content-MD5; nothing was stored", sqlstate::invalid_parameter_value}));
        }
      }
      co_return std::move(*blob);
    };
    auto stored = co_await put_object_operation(*state, target, req.headers, std::move(receive));
    if (!stored) {
      // The error is one of two kinds: an ObjectError, which still needs translating, or a Reply
      // already built, such as the one from the receiver, which is sent unchanged.
      if (auto* e = std::get_if<objects::ObjectError>(&stored.error())) co_return error_note_response(object_error_note(*e));
      co_return std::move(std::get<Reply>(stored.error()));
    }
    co_return json_answer(http::status::created, "object", object_json(*stored));
  };
}

// A delete removes the object with every version it keeps. One that names a version means to
// remove only that one, which the API cannot do: taking it as a delete of the whole object
// would destroy the versions the caller meant to keep.
std::optional<ErrorNote> unkept_version(const Request& req) {
  // Any "version" parameter refuses the delete, an empty one included: its presence shows that the
  // caller had a single version in mind.
  if (!query_map(req.query).contains("version")) return std::nullopt;
  return ErrorNote{"deleting one version is not supported; DELETE without version removes the object and its kept "
                   "versions; nothing was changed",
                   sqlstate::feature_not_supported};
}

Handler delete_object_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    // Both refusals come before the store is looked up, so their promise that nothing was changed
    // holds.
    if (auto refused = unkept_write_condition(req)) co_return error_note_response(std::move(*refused));
    if (auto refused = unkept_version(req)) co_return error_note_response(std::move(*refused));
    auto access = co_await object_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    const std::string bucket = path_param_or_empty(req, "bucket");
    const auto key = key_param(req);
    if (!key) co_return error_note_response(key.error());
    const ObjectTarget target{access->database, *access->store, access->caller, bucket, *key};
    auto gone = co_await delete_object_operation(*state, target);
    if (!gone) co_return error_note_response(object_error_note(gone.error()));
    // Passes on the value the operation returned, where deleting a bucket answers a fixed true.
    co_return json_answer(http::status::ok, "deleted", *gone);
  };
}

Handler public_object_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    const std::string db = path_param_or_empty(req, "db"), bucket = path_param_or_empty(req, "bucket");
    // No credential is checked on this route, so the key comes first: one that is not text is
    // refused without opening a store.
    const auto key_text = key_param(req);
    if (!key_text) co_return error_note_response(key_text.error());
    const std::string& key = *key_text;
    AppState* s = state.get();
    const std::string* d = &db;
    // The first use of a database opens its store and holds the registry's mutex meanwhile, so
    // even this lookup goes to the pool.
    auto open = [s, d] { return object_store_for(*s, *d); };
    auto store = co_await on_blocking_pool(*state->blocking, std::move(open));
    if (!store) co_return error_note_response(store.error());
    objects::ObjectStore* st = store->get();
    // Exactly one of the two is set on each return of the job: the handler tests the refusal and
    // may then read the object without a further check.
    struct Found {
      std::optional<objects::ObjectInfo> object;
      std::optional<ErrorNote> refusal;
    };
    // Both lookups run in one job, which saves a second trip to the pool between the bucket check
    // and the read.
    auto job = [&]() -> Found {
      auto b = st->bucket(bucket);
      if (!b) return {std::nullopt, object_error_note(b.error())};
      // This check has to stay ahead of the read, as the caller used below is not held back by
      // owner or tenant prefix. A private bucket is answered as a missing object, so the reply
      // does not say that the bucket is closed to the public.
      if (!b->is_public) return {std::nullopt, ErrorNote{"no such object", "404"}};
      // Public reads are not bound to tenant prefixes or owners.
      const objects::ObjectCaller anyone{std::nullopt, true, true};
      // Asks for no particular version, and a "version" in the query is not read on this route, so
      // kept versions cannot be requested here.
      auto o = st->get_object(anyone, bucket, key, std::nullopt);
      if (!o) return {std::nullopt, object_error_note(o.error())};
      return {std::move(*o), std::nullopt};
    };
    Found found = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (found.refusal) co_return error_note_response(*found.refusal);
    auto answer = object_answer(*st, *found.object, req.headers, req.method == http::verb::head);
    if (!answer) co_return error_note_response(answer.error());
    // Added to whatever object_answer built, 304 and 416 included, while the error notes above
    // leave without it. Caches may go on serving a copy for up to 300 seconds after the object was
    // replaced or deleted or its bucket was made private.
    answer->msg.set(http::field::cache_control, "public, max-age=300");
    co_return std::move(*answer);
  };
}

}  // namespace tarvik::server
