#pragma once

// What every request on a database's object store shares: the registry of open stores, the
// caller's rights, the upload of a request body into a blob, and object-store failures as API
// errors. The callers announce their changes: each store hands its events to the database's
// stream topic "objects" (see object_event_relay.hpp).

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/app_state.hpp"
#include "http/error_note.hpp"
#include "http/http.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-objects/object_store.hpp"

namespace tarvik::server {

class ObjectEventRelay;

class ObjectStores {
 public:
  std::mutex mu;  // held across a first open
  std::map<std::string, std::shared_ptr<objects::ObjectStore>> stores;
  std::map<std::string, std::shared_ptr<ObjectEventRelay>> relays;
};

// Passes the database's waiting object events now (blocking: for the pool).
void pass_object_events(AppState& state, const std::string& database);

// The database's store, opened on first use: databases/D-objects.tarvik and objects/D.
std::expected<std::shared_ptr<objects::ObjectStore>, ErrorNote> object_store_for(AppState& state,
                                                                                const std::string& database);
// The database was dropped: a store made later under its name starts anew.
void forget_object_store(AppState& state, const std::string& database);

struct ObjectRequest {
  objects::ObjectCaller caller;
  std::shared_ptr<objects::ObjectStore> store;
  std::string database;
};

// Credential, database (from the path or the credential), and its store; any credential of
// the database passes, the store decides per operation.
asio::awaitable<std::expected<ObjectRequest, ErrorNote>> object_request_access(std::shared_ptr<AppState> state,
                                                                               Request& req);

ErrorNote object_error_note(const objects::ObjectError& e);

// A piece of the body as it arrives, or the end (nullopt).
using BodyPieces = std::function<asio::awaitable<std::expected<std::optional<std::string_view>, ErrorNote>>()>;
BodyPieces request_body_pieces(Request& req);

// Streams the pieces into a new blob, each write on the blocking pool; over `limit` bytes
// stops with 54000 before the piece that passes it is written. The blob comes sealed: the
// store operation that records it makes it last.
asio::awaitable<std::expected<objects::FinishedBlob, ErrorNote>> upload_object_body(AppState& state,
                                                                                   objects::ObjectStore& store,
                                                                                   BodyPieces pieces,
                                                                                   std::uint64_t limit);

// The whole body of a streamed route up to `limit` bytes; none when longer or unreadable.
asio::awaitable<std::optional<std::string>> collect_body_limited(Request& req, std::size_t limit);

// A header's value when it is visible ASCII (tab allowed), the only form the fronts read as text.
std::optional<std::string_view> visible_header(const http::fields& headers, std::string_view name);
// An unsigned decimal with at most one leading "+"; none when empty or not a number.
std::optional<std::uint64_t> decimal_value(std::string_view text);

std::string request_content_type(const http::fields& headers);
std::map<std::string, std::string> request_user_metadata(const http::fields& headers);

}  // namespace tarvik::server
