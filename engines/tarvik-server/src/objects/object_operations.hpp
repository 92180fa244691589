#pragma once

// The object operations that the JSON and S3 fronts share, from the first check to the event:
// each front only reads its request, calls one of these, and words the answer its own way.

#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "runtime/app_state.hpp"
#include "http/http.hpp"
#include "tarvik-objects/object_store.hpp"

namespace tarvik::server {

// The object a request names and who asks, valid while the operation runs.
struct ObjectTarget {
  const std::string& database;
  objects::ObjectStore& store;
  const objects::ObjectCaller& caller;
  const std::string& bucket;
  const std::string& key;
};

// A refusal of the store, which each front words itself, or an answer its body step made.
using ObjectFailure = std::variant<objects::ObjectError, Reply>;

// The front's reading of the request body into a finished blob.
using BlobReceiver = std::function<asio::awaitable<std::expected<objects::FinishedBlob, Reply>>()>;

// Bucket, key and rights are checked before the body is read, so a refused upload writes
// nothing and a client waiting for "100 Continue" sends nothing; then the body, the new
// version with the request's content type and user metadata, and the event "object.put".
asio::awaitable<std::expected<objects::ObjectInfo, ObjectFailure>> put_object_operation(AppState& state,
                                                                                       const ObjectTarget& target,
                                                                                       const http::fields& headers,
                                                                                       BlobReceiver receive);

// Removes the object with its kept versions; the event "object.deleted" only when one existed.
asio::awaitable<objects::ObjectResult<bool>> delete_object_operation(AppState& state, const ObjectTarget& target);

// The source's bytes (a version, or the latest) under the target's key, with the source's
// content type and metadata, or with those the `replacing` headers give when they are set;
// the event "object.put".
asio::awaitable<objects::ObjectResult<objects::ObjectInfo>> copy_object_operation(
    AppState& state, const ObjectTarget& target, const std::string& from_bucket, const std::string& from_key,
    const std::optional<std::string>& from_version, const http::fields* replacing = nullptr);

}  // namespace tarvik::server
