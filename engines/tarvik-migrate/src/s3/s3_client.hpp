#pragma once

// A small blocking S3 client over libcurl: signed requests, the status check with S3's error
// document, listings, object reads into the local object store, and the writes of a rollback.
// Nothing is retried; every operation gives its value or a plain error text.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/s3_signer.hpp"
#include "s3/s3_url.hpp"
#include "tarvik-objects/object_store.hpp"

namespace tarvik::inline migrate {

template <class T>
using S3Result = std::expected<T, std::string>;

inline constexpr std::size_t kS3DocumentLimit = 10u << 20;  // error documents and small answers
inline constexpr std::size_t kS3ListingLimit = 64u << 20;
inline constexpr std::uint64_t kS3PartSize = 64u << 20;  // write-back: one PUT up to this, parts above

struct S3Answer {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; a repeated name keeps its last value
  std::string body;                            // collected unless the request streamed it
  std::optional<std::string> header(std::string_view name) const;
};

struct ObjectEntry {
  std::string key;
  std::string etag;  // without its double quotes
  std::string last_modified;
  std::uint64_t size = 0;
};

struct ObjectPage {
  std::vector<ObjectEntry> entries;
  bool truncated = false;
};

struct VersionEntry {
  std::string key;
  std::string version_id;
  std::string etag;
  std::uint64_t size = 0;
  bool is_latest = false;
  bool is_delete_marker = false;
};

struct VersionPage {
  std::vector<VersionEntry> entries;
  std::optional<std::pair<std::string, std::string>> next;  // key marker, version-id marker
};

struct FetchedObject {
  objects::FinishedBlob blob;
  std::string content_type;
  std::map<std::string, std::string> metadata;
};

enum class PublicAccess : std::uint8_t { Public, Private, Unknown };

// What the public-access check found. `note` tells why a bucket that shows some sign of public
// access is still taken as private (empty when nothing pointed that way).
struct PublicCheck {
  PublicAccess access = PublicAccess::Private;
  std::string note;
};

// Whether a bucket policy lets anyone read every object of the bucket: an Allow statement
// for every principal, of s3:GetObject (or s3:* or *), on bucket/* (or *), without a
// condition, and no Deny statement at all (a Deny may take any part of it back, and working
// out which is not worth the risk). `hint` tells what looked public but did not count.
struct PolicyFinding {
  bool readable = false;
  std::string hint;
};
PolicyFinding policy_lets_anyone_read(std::string_view policy, std::string_view bucket);
// Whether an access-control list grants anything to the group of all users.
bool acl_grants_all_users(std::string_view acl);

// A body piece of a 2xx answer; gives an error text to stop the transfer.
using BodySink = std::function<std::optional<std::string>(std::string_view)>;

class S3Client {
 public:
  explicit S3Client(S3Url url);
  S3Client(S3Client&&) noexcept;
  S3Client& operator=(S3Client&&) noexcept;
  ~S3Client();
  static S3Result<S3Client> open(std::string_view url);

  const S3Url& url() const { return url_; }

  // Signs (with the extra headers among the signed ones) and sends one request. A 2xx body
  // goes to `sink` when one is given; otherwise the body is collected up to `limit` bytes
  // (a longer 2xx body fails; a longer error body counts as empty). Any status is an answer.
  S3Result<S3Answer> send(std::string_view method, const std::optional<std::string>& bucket, std::string_view key,
                          const S3Params& params, std::string_view body = {}, const S3Headers& extra = {},
                          const BodySink& sink = nullptr, std::size_t limit = kS3DocumentLimit);

  S3Result<std::vector<std::string>> list_buckets();
  S3Result<ObjectPage> list_objects(const std::string& bucket, const std::string& prefix,
                                    const std::string& start_after);
  S3Result<VersionPage> list_versions(const std::string& bucket, const std::string& prefix,
                                      const std::string& key_marker, const std::string& version_marker);
  S3Result<bool> versioning_on(const std::string& bucket);
  // The answer's status goes to `status` when given, also when the read fails.
  S3Result<FetchedObject> get_object(const std::string& bucket, const std::string& key,
                                     const std::optional<std::string>& version, const objects::ObjectStore& store,
                                     long* status = nullptr);
  S3Result<std::string> object_sha256(const std::string& bucket, const std::string& key);

  // The subresource's document; none when the answer is outside 200-299 (its status in
  // `status` when given).
  S3Result<std::optional<std::string>> get_subresource(const std::string& bucket, const std::string& name,
                                                       long* status = nullptr);
  S3Result<PublicCheck> bucket_public(const std::string& bucket);

  S3Result<void> create_bucket(const std::string& bucket);
  S3Result<void> delete_object(const std::string& bucket, const std::string& key);
  // The local object's current bytes, content type and metadata; a multipart upload above
  // 64 MiB, aborted at the source when any step after its start fails.
  S3Result<void> put_object(const std::string& bucket, const std::string& key, const objects::ObjectStore& store,
                            const objects::ObjectInfo& object);

 private:
  struct Agent;
  S3Url url_;
  std::unique_ptr<Agent> agent_;
};

// A 2xx answer passes; any other gives "{what}: {status} {Code} {Message}", trimmed.
S3Result<S3Answer> check_response(S3Answer answer, std::string_view what);

// The page and entry readers, for tests that feed them documents.
ObjectPage read_object_page(std::string_view doc);
VersionPage read_version_page(std::string_view doc);

// The headers a written object carries: content-type, then x-amz-meta-<name> in name order;
// an error when a name or value cannot travel in an HTTP header.
S3Result<S3Headers> object_headers(const objects::ObjectInfo& object);

}  // namespace tarvik::migrate
