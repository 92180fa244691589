/*
 * Carries out puts, deletes and copies by sending each store call to the blocking pool, so the
 * coroutine's own thread does not wait on the store. Jobs borrow the caller's target and the
 * coroutine's locals by pointer or reference. This holds because each job is awaited before the
 * frame ends, so a job must not be left running. Errors come back as values for the front to word.
 */
#include "objects/object_operations.hpp"

#include "objects/object_access.hpp"
#include "runtime/runtime.hpp"

namespace tarvik::server {

using objects::ObjectResult;

asio::awaitable<std::expected<objects::ObjectInfo, ObjectFailure>> put_object_operation(AppState& state,
                                                                                       const ObjectTarget& target,
                                                                                       const http::fields& headers,
                                                                                       BlobReceiver receive) {
  const ObjectTarget* t = &target;
  auto check = [t]() -> ObjectResult<void> {
    TARVIK_TRY(objects::check_object_key(t->caller, t->key, true));
    // Looked up only for its error: a missing bucket ends the put here, and the bucket found is
    // not used.
    TARVIK_TRY(t->store.bucket(t->bucket));
    return {};
  };
  if (auto ok = co_await on_blocking_pool(*state.blocking, std::move(check)); !ok)
    co_return std::unexpected(ObjectFailure(std::move(ok.error())));
  auto blob = co_await receive();
  // This error is already a finished Reply, so it travels as the variant's other alternative and
  // s3_failure returns it unchanged.
  if (!blob) co_return std::unexpected(ObjectFailure(std::move(blob.error())));
  const std::string content_type = request_content_type(headers);
  const auto metadata = request_user_metadata(headers);
  auto put = [&] { return t->store.put_object(t->caller, t->bucket, t->key, std::move(*blob), content_type, metadata); };
  auto stored = co_await on_blocking_pool(*state.blocking, std::move(put));
  if (!stored) co_return std::unexpected(ObjectFailure(std::move(stored.error())));
  co_return std::move(*stored);
}

// The S3 front answers 204 for true and false alike; only an error changes its answer.
asio::awaitable<ObjectResult<bool>> delete_object_operation(AppState& state, const ObjectTarget& target) {
  const ObjectTarget* t = &target;
  auto job = [t] { return t->store.delete_object(t->caller, t->bucket, t->key); };
  co_return co_await on_blocking_pool(*state.blocking, std::move(job));
}

asio::awaitable<ObjectResult<objects::ObjectInfo>> copy_object_operation(
    AppState& state, const ObjectTarget& target, const std::string& from_bucket, const std::string& from_key,
    const std::optional<std::string>& from_version, const http::fields* replacing) {
  const ObjectTarget* t = &target;
  auto job = [&, t]() -> ObjectResult<objects::ObjectInfo> {
    // The S3 front passes the version its preconditions were tested on, so a newer one written
    // meanwhile is not copied instead.
    auto source = TARVIK_TRY(t->store.get_object(t->caller, from_bucket, from_key, from_version));
    // No range is given, so the whole source is copied.
    auto blob = TARVIK_TRY(t->store.copy_blob(source, std::nullopt));
    if (replacing)
      return t->store.put_object(t->caller, t->bucket, t->key, std::move(blob), request_content_type(*replacing),
                                 request_user_metadata(*replacing));
    return t->store.put_object(t->caller, t->bucket, t->key, std::move(blob), source.content_type, source.metadata);
  };
  co_return co_await on_blocking_pool(*state.blocking, std::move(job));
}

}  // namespace tarvik::server
