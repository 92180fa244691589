/*
 * Describes an S3 source in the terms used for other sources, each bucket becoming a table, and
 * pairs source buckets with their local ones. The inspection settles the list of buckets first,
 * from the URL or from the account, and fails if that cannot be read. It then asks each bucket
 * about versions and public access, where a failed answer no longer ends the inspection but at
 * most adds a finding.
 */
#include "s3/s3_steps.hpp"

namespace tarvik::inline migrate {

// Keeps the order of the tables; each pair is the source name, then the local name.
std::vector<BucketPair> bucket_pairs(const std::vector<TableProgress>& tables) {
  std::vector<BucketPair> out;
  out.reserve(tables.size());
  for (const TableProgress& t : tables) out.push_back({t.name, t.target});
  return out;
}

S3Result<SourceSchema> inspect_s3(S3Client& client) {
  std::vector<std::string> buckets;
  if (client.url().bucket) {
    // A named bucket is not looked for among the account's, but a source that cannot list it
    // (not reached, a wrong key, no such bucket) is told now rather than by the job.
    const std::string& bucket = *client.url().bucket;
    if (auto page = client.list_objects(bucket, "", ""); !page) return std::unexpected(page.error());
    buckets.push_back(bucket);
  } else {
    auto listed = client.list_buckets();
    if (!listed) return std::unexpected(listed.error());
    buckets = std::move(*listed);
  }
  SourceSchema schema;
  schema.kind = "s3";
  schema.version = "S3 at " + client.url().host;
  schema.changeCapture = true;
  schema.changeCaptureNote =
      "followed by listing the buckets again every " + std::to_string(kS3FollowSeconds) + " seconds";
  auto finding = [&schema](Level level, std::string object, std::string text) {
    schema.issues.push_back({level, std::move(object), std::move(text)});
  };
  finding(Level::Info, "objects",
          "objects are copied with their content type and user metadata; lifecycle rules, tags, "
          "per-object ACLs and the details of bucket policies are not");
  finding(Level::Warning, "cutover", "S3 cannot refuse writes: stop the application's writes before the cutover");
  for (const std::string& bucket : buckets) {
    SourceTable table;
    table.name = bucket;
    schema.tables.push_back(std::move(table));
    // If the question fails, the bucket is listed without this finding.
    if (auto versioned = client.versioning_on(bucket); versioned && *versioned)
      finding(Level::Info, bucket,
              "keeps versions: each object's history is copied, as many versions as Tarvik keeps; "
              "an object whose latest version is a delete marker is not copied");
    auto check = client.bucket_public(bucket);
    if (check && check->access == PublicAccess::Public)
      finding(Level::Info, bucket, "is readable by anyone: it will be public in Tarvik");
    else if (!check || check->access == PublicAccess::Unknown)
      finding(Level::Info, bucket, "the server does not say whether it is public: it will be private in Tarvik");
    // Separate from the chain above, because a note can come with Unknown as well: a policy
    // refused with a status other than 404, beside an access list that names all users, gives both
    // findings.
    if (check && !check->note.empty()) finding(Level::Warning, bucket, check->note + ": it will be private in Tarvik");
  }
  return schema;
}

}  // namespace tarvik::migrate
