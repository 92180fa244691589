/*
 * Gives request handlers a database's object store and the helpers for reading uploads and
 * headers. A request is authenticated, its database resolved, and the store opened on first use
 * and kept in a shared map beside its event relay, both under one mutex. An upload then flows from
 * the body source through a gathering buffer into a blob writer on the blocking pool, and comes
 * out as a sealed blob for a store operation to record. Store errors are turned into the server's
 * error notes on the way out.
 */
#include "objects/object_access.hpp"

#include <charconv>

#include "access/caller.hpp"
#include "access/access.hpp"
#include "objects/object_event_relay.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-storage/engine.hpp"
#include "runtime/text.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {

// A failed sweep after a committed operation leaves its listings for the next sweep; the
// operation stands, and the failure is logged once here.
const bool sweep_sink_installed = [] {
  objects::set_sweep_failure_sink([](const objects::ObjectError& e) {
    log_warn("tarvik", "object store: the blob sweep failed", {{"error", e.message}});
  });
  return true;
}();

}  // namespace

std::expected<std::shared_ptr<objects::ObjectStore>, ErrorNote> object_store_for(AppState& state,
                                                                                const std::string& database) {
  (void)sweep_sink_installed;
  // Held from the lookup to the insert, so two first requests for one database cannot both open
  // its files. The cost is that requests for other databases wait while a store opens.
  std::lock_guard lock(state.object_stores->mu);
  auto& stores = state.object_stores->stores;
  if (auto it = stores.find(database); it != stores.end()) return it->second;
  if (!state.engine) return std::unexpected(ErrorNote{"database \"" + database + "\" does not exist", sqlstate::invalid_catalog_name});
  // Checked before the open, so a name the engine does not know gets no store files.
  if (auto db = state.engine->database(database); !db) return std::unexpected(note_of(std::move(db.error())));
  auto opened = objects::ObjectStore::open(state.data_dir / "databases" / (database + "-objects.tarvik"),
                                           state.data_dir / "objects" / database, state.object_versions);
  if (!opened) return std::unexpected(ErrorNote{"object store: " + opened.error().message, sqlstate::io_error});
  // The relay goes in before the store, under the same lock, so whoever finds a store in the map
  // finds its relay too.
  state.object_stores->relays[database] = relay_object_events(state, database, *opened);
  stores.emplace(database, *opened);
  return std::move(*opened);
}

// Drops only the map's references. A request that already holds the store keeps it alive until it
// lets go, and the next object_store_for call opens a new one if the database still exists.
void forget_object_store(AppState& state, const std::string& database) {
  std::lock_guard lock(state.object_stores->mu);
  state.object_stores->stores.erase(database);
  state.object_stores->relays.erase(database);
}

void pass_object_events(AppState& state, const std::string& database) {
  std::shared_ptr<ObjectEventRelay> relay;
  {
    // The relay is copied out under the lock and used after it, so passing events does not block
    // other requests for stores. It stays null when no store of this database is open.
    std::lock_guard lock(state.object_stores->mu);
    if (auto it = state.object_stores->relays.find(database); it != state.object_stores->relays.end()) relay = it->second;
  }
  pass_object_events(relay);
}

asio::awaitable<std::expected<ObjectRequest, ErrorNote>> object_request_access(std::shared_ptr<AppState> state,
                                                                               Request& req) {
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  auto name = resolve_database(*caller, req.params);
  if (!name) co_return std::unexpected(name.error());
  if (*name == "system") co_return std::unexpected(ErrorNote{"the system database has no object store", sqlstate::insufficient_privilege});
  AppState* s = state.get();
  const std::string* n = &*name;
  // Opening touches files and may wait for the stores' mutex, so it runs on the blocking pool. The
  // plain pointers stay valid because this coroutine is suspended, with `state` and `name` in its
  // frame, until the open is done.
  auto open = [s, n] { return object_store_for(*s, *n); };
  auto store = co_await on_blocking_pool(*state->blocking, std::move(open));
  if (!store) co_return std::unexpected(store.error());
  objects::ObjectCaller who{caller->principal.tenant, caller->principal.admin, true, true};
  // The name may be moved only now, as the open read it through a pointer.
  co_return ObjectRequest{std::move(who), std::move(*store), std::move(*name)};
}

ErrorNote object_error_note(const objects::ObjectError& e) {
  const std::string& c = e.code;
  // The fallback for codes not matched below: a code whose status is 500 becomes an I/O error, and
  // other unmatched ones are blamed on the request. "404" is not an SQLSTATE but the plain HTTP
  // status.
  std::string code = sqlstate::invalid_parameter_value;
  if (c == "NoSuchKey" || c == "NoSuchBucket" || c == "NoSuchUpload" || c == "NoSuchVersion") code = "404";
  else if (c == "AccessDenied") code = sqlstate::insufficient_privilege;
  else if (c == "BucketNotEmpty" || c == "BucketAlreadyExists") code = sqlstate::duplicate_object;
  else if (objects::object_error_status(c) == 500) code = sqlstate::io_error;
  return {e.message, code};
}

// Returns a callable that yields one piece per await and nullopt at the end. The callable must
// outlive each await on it, because the coroutine reads its captures from the callable and not
// from its own frame.
BodyPieces request_body_pieces(Request& req) {
  using Piece = std::expected<std::optional<std::string_view>, ErrorNote>;
  if (!req.body_stream) {
    // A body collected by the front comes as one piece.
    struct Held {
      std::string body;
      bool given = false;
    };
    // The body is moved out, so req.body must not be read afterwards. The shared holder keeps the
    // bytes that the returned view points to.
    auto held = std::make_shared<Held>(Held{std::move(req.body)});
    return [held]() -> asio::awaitable<Piece> {
      if (held->given || held->body.empty()) co_return std::nullopt;
      held->given = true;
      std::string_view all = held->body;
      co_return all;
    };
  }
  std::shared_ptr<BodyStream> body = req.body_stream;
  return [body]() -> asio::awaitable<Piece> {
    auto got = co_await body->next();
    if (!got) co_return std::unexpected(ErrorNote{"reading the upload failed: " + got.error(), sqlstate::protocol_violation});
    // The stream marks its end with an empty piece, which becomes nullopt here so that both
    // sources end alike.
    if (got->empty()) co_return std::nullopt;
    co_return *got;
  };
}

asio::awaitable<std::expected<objects::FinishedBlob, ErrorNote>> upload_object_body(AppState& state,
                                                                                   objects::ObjectStore& store,
                                                                                   BodyPieces pieces,
                                                                                   std::uint64_t limit) {
  auto writer = objects::BlobWriter::create(store);
  if (!writer) co_return std::unexpected(object_error_note(writer.error()));
  // Pieces are gathered to about 1 MiB before each hand-off to the pool, so a large upload
  // costs a pool turn per MiB rather than per socket read.
  std::string pending;
  std::uint64_t total = 0;
  // The pool job works on `writer` and `pending` through pointers, so the buffer is cleared only
  // after the write has come back. An empty buffer costs no pool turn.
  auto flush = [&]() -> asio::awaitable<std::expected<void, ErrorNote>> {
    if (pending.empty()) co_return std::expected<void, ErrorNote>{};
    objects::BlobWriter* w = &*writer;
    const std::string* bytes = &pending;
    auto job = [w, bytes] { return w->write(*bytes); };
    auto wrote = co_await on_blocking_pool(*state.blocking, std::move(job));
    pending.clear();
    if (!wrote) co_return std::unexpected(object_error_note(wrote.error()));
    co_return std::expected<void, ErrorNote>{};
  };
  for (;;) {
    auto piece = co_await pieces();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    total += (*piece)->size();
    // Tested before the piece is buffered. The limit itself is allowed: with 5242880, an object of
    // exactly 5 MiB passes and one byte more is refused as over the 5 MB limit.
    if (total > limit)
      co_return std::unexpected(
          ErrorNote{"the object is over the " + std::to_string(limit / 1048576) + " MB limit", sqlstate::program_limit_exceeded});
    pending.append(**piece);
    // The buffer can pass 1 MiB by less than one piece: 1048000 bytes held plus a piece of 65536
    // go out as one write of 1113536.
    if (pending.size() >= 1024 * 1024) {
      if (auto f = co_await flush(); !f) co_return std::unexpected(f.error());
    }
  }
  // Writes the remainder below 1 MiB; without it the end of most uploads would be lost. An empty
  // body reaches the seal with no write at all.
  if (auto f = co_await flush(); !f) co_return std::unexpected(f.error());
  // Sealed only, which reads no file and so needs no turn of the pool: the store operation
  // that records the blob flushes it while its record waits to commit.
  auto done = std::move(*writer).seal();
  if (!done) co_return std::unexpected(object_error_note(done.error()));
  co_return std::move(*done);
}

// Returns nullopt both for a body over the limit and for a failed read, so the caller cannot tell
// them apart. A body of exactly `limit` bytes is accepted.
asio::awaitable<std::optional<std::string>> collect_body_limited(Request& req, std::size_t limit) {
  if (!req.body_stream) {
    if (req.body.size() > limit) co_return std::nullopt;
    // Copied, not moved, so the request keeps its body, unlike in request_body_pieces.
    co_return req.body;
  }
  std::string out;
  for (;;) {
    auto got = co_await req.body_stream->next();
    if (!got) co_return std::nullopt;
    if (got->empty()) co_return out;
    if (out.size() + got->size() > limit) co_return std::nullopt;
    out.append(*got);
  }
}

// The view points into `headers` and is valid only as long as they are unchanged. A value with
// other than visible ASCII counts as absent.
std::optional<std::string_view> visible_header(const http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  if (!visible_ascii(v)) return std::nullopt;
  return v;
}

// Accepts one leading plus sign and then digits only: "+42" gives 42 and "007" gives 7, while "",
// "++4", "-1" and "12a" give nothing. So does 18446744073709551616, one past the largest 64-bit
// value, which from_chars reports as out of range.
std::optional<std::uint64_t> decimal_value(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string request_content_type(const http::fields& headers) {
  auto it = headers.find(http::field::content_type);
  if (it == headers.end()) return "application/octet-stream";
  std::string_view v(it->value().data(), it->value().size());
  return visible_ascii(v) ? std::string(v) : std::string("application/octet-stream");
}

std::map<std::string, std::string> request_user_metadata(const http::fields& headers) {
  std::map<std::string, std::string> out;
  for (const auto& h : headers) {
    std::string name(h.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.starts_with("x-amz-meta-")) continue;
    std::string_view v(h.value().data(), h.value().size());
    // 11 is the length of "x-amz-meta-": the header "X-Amz-Meta-Color: red" is stored as "color"
    // with "red". A repeated name keeps its last value, and a value that is not visible ASCII
    // keeps its key with an empty text.
    out[name.substr(11)] = visible_ascii(v) ? std::string(v) : std::string();
  }
  return out;
}

}  // namespace tarvik::server
