#pragma once

// The S3 XML documents: written from fixed templates in one line, no namespace, every value
// that can hold outside text escaped; and the CompleteMultipartUpload body, read by a small
// scan rather than an XML parser.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-objects/object_store.hpp"

namespace tarvik::server {

inline constexpr std::string_view xml_declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// "&", "<", ">", the double quote and the carriage return, which an XML parser would read back
// as a line feed (so a key holding one would be listed as another); everything else passes.
std::string xml_escape(std::string_view text);

std::string s3_error_xml(std::string_view code, std::string_view message);
std::string list_buckets_xml(std::string_view database, const std::vector<objects::Bucket>& buckets);
// With `url_encoded` (encoding-type=url) every key, prefix and next position is percent-encoded
// and the answer says so, so that keys holding bytes XML cannot carry still list.
std::string list_objects_xml(std::string_view bucket, std::string_view prefix, std::string_view max_keys,
                             const objects::ObjectListing& listing, bool version2, bool url_encoded = false);
// The open uploads, then the key prefixes a delimiter rolled them up into.
std::string list_uploads_xml(std::string_view bucket, const std::vector<objects::Upload>& uploads,
                             const std::vector<std::string>& common_prefixes = {});
std::string initiate_upload_xml(std::string_view bucket, std::string_view key, std::string_view upload_id);
std::string list_parts_xml(std::string_view bucket, std::string_view key, std::string_view upload_id,
                           const objects::Upload& upload);
// `location` is the joined object's URL; clients (the minio one) take an answer without it for a failure.
std::string complete_upload_xml(std::string_view location, std::string_view bucket, std::string_view key,
                                std::string_view etag);
std::string copy_object_xml(const objects::ObjectInfo& object);
std::string copy_part_xml(std::string_view last_modified, std::string_view etag);
std::string location_xml();
// The tag set of every object: this store keeps no tags.
std::string empty_tagging_xml();

// (part number, ETag) in body order; pieces without a readable number or an ETag are dropped.
std::vector<std::pair<std::uint32_t, std::string>> parse_complete_parts(std::string_view body);

// The digests a part list states for its parts: per readable part number, in body order, each
// Checksum... element of that part as (element name without "<", its text), e.g.
// ("ChecksumCRC32", "mF5zDQ==").
using PartChecksums = std::vector<std::pair<std::uint32_t, std::vector<std::pair<std::string, std::string>>>>;
PartChecksums parse_complete_part_checksums(std::string_view body);

}  // namespace tarvik::server
