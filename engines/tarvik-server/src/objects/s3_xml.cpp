/*
 * Renders S3 answers by filling fmt templates, and reads the part list a client sends to complete
 * an upload. Text is escaped right where it enters a template, so callers pass raw values; the
 * exception is the parts fragment, which objects::parts_xml delivers as finished markup. On the
 * reading side both parsers go through for_each_numbered_part, which cuts the body into parts and
 * drops those without a usable number, then pick fields out of one part at a time. No state is
 * kept between calls.
 */
#include "objects/s3_xml.hpp"

#include <charconv>

#include <fmt/format.h>

#include "objects/url_text.hpp"

namespace tarvik::server {

namespace {

// Strips the four characters XML counts as white space from both ends, so indented element text
// reads the same as compact text. An all-blank input comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The text after the first `tag` in the piece, up to the next "<".
std::optional<std::string_view> element_text(std::string_view piece, std::string_view tag) {
  // The tag is matched literally, angle brackets included, so an element that carries attributes
  // is not found.
  auto at = piece.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = piece.substr(at + tag.size());
  // With no later "<", find gives npos and substr takes all that is left, so an unclosed element
  // still yields its text. Entities are returned as written; decoding them is the caller's work.
  return trim(rest.substr(0, rest.find('<')));
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the "&" of a replacement is never escaped a second time.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string s3_error_xml(std::string_view code, std::string_view message) {
  return fmt::format("<Error><Code>{}</Code><Message>{}</Message></Error>", xml_escape(code), xml_escape(message));
}

// The Owner of a listing is the database; buckets, prefixes and keys come from clients and are
// escaped, the database name too, since it reaches the document from outside the store.
std::string list_buckets_xml(std::string_view database, const std::vector<objects::Bucket>& buckets) {
  std::string items;
  for (const auto& b : buckets)
    items += fmt::format("<Bucket><Name>{}</Name><CreationDate>{}</CreationDate></Bucket>", xml_escape(b.name),
                         xml_escape(b.created_at));
  // Escaped once here because the same text fills both ID and DisplayName.
  const std::string owner = xml_escape(database);
  return fmt::format(
      "<ListAllMyBucketsResult><Owner><ID>{}</ID><DisplayName>{}</DisplayName></Owner><Buckets>{}</Buckets>"
      "</ListAllMyBucketsResult>",
      owner, owner, items);
}

// A truncated page names where the next one starts, its last entry, whether that is a key or a
// common prefix: as NextContinuationToken for version 2 and NextMarker for version 1.
std::string list_objects_xml(std::string_view bucket, std::string_view prefix, std::string_view max_keys,
                             const objects::ObjectListing& listing, bool version2, bool url_encoded) {
  // Percent-encoding must come before escaping. The key "a b&c" becomes "a%20b%26c", where nothing
  // is left to escape; without url_encoded it becomes "a b&amp;c". Slashes stay readable in both
  // forms.
  auto name = [url_encoded](std::string_view text) { return xml_escape(url_encoded ? uri_encode(text, true) : std::string(text)); };
  std::string token, contents, prefixes;
  // The last entry is asked for only on a truncated page; otherwise the token stays empty and its
  // element is left out of the document.
  if (listing.truncated) {
    const std::string next = name(listing.last_entry());
    token = version2 ? fmt::format("<NextContinuationToken>{}</NextContinuationToken>", next)
                     : fmt::format("<NextMarker>{}</NextMarker>", next);
  }
  // The quotes around the ETag belong to the template, so the stored value is expected without
  // them; quotes inside it would show up as "&quot;" next to these.
  for (const auto& o : listing.objects)
    contents += fmt::format(
        "<Contents><Key>{}</Key><LastModified>{}</LastModified><ETag>\"{}\"</ETag><Size>{}</Size>"
        "<StorageClass>STANDARD</StorageClass></Contents>",
        name(o.key), xml_escape(o.last_modified), xml_escape(o.etag), o.size);
  for (const auto& p : listing.common_prefixes)
    prefixes += fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>", name(p));
  // KeyCount adds both kinds of entry: 3 objects and 2 common prefixes give 5. MaxKeys is echoed
  // as the text that was passed in, not parsed or clamped here.
  return fmt::format(
      "<ListBucketResult><Name>{}</Name><Prefix>{}</Prefix><KeyCount>{}</KeyCount><MaxKeys>{}</MaxKeys>"
      "{}<IsTruncated>{}</IsTruncated>{}{}{}</ListBucketResult>",
      xml_escape(bucket), name(prefix), listing.objects.size() + listing.common_prefixes.size(),
      xml_escape(max_keys), url_encoded ? "<EncodingType>url</EncodingType>" : "",
      listing.truncated ? "true" : "false", token, contents, prefixes);
}

std::string list_uploads_xml(std::string_view bucket, const std::vector<objects::Upload>& uploads,
                             const std::vector<std::string>& common_prefixes) {
  std::string items;
  for (const auto& u : uploads)
    items += fmt::format("<Upload><Key>{}</Key><UploadId>{}</UploadId><Initiated>{}</Initiated></Upload>",
                         xml_escape(u.key), xml_escape(u.id), xml_escape(u.started_at));
  for (const auto& p : common_prefixes) items += fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>", xml_escape(p));
  return fmt::format("<ListMultipartUploadsResult><Bucket>{}</Bucket>{}</ListMultipartUploadsResult>",
                     xml_escape(bucket), items);
}

std::string initiate_upload_xml(std::string_view bucket, std::string_view key, std::string_view upload_id) {
  return fmt::format(
      "<InitiateMultipartUploadResult><Bucket>{}</Bucket><Key>{}</Key><UploadId>{}</UploadId>"
      "</InitiateMultipartUploadResult>",
      xml_escape(bucket), xml_escape(key), xml_escape(upload_id));
}

std::string list_parts_xml(std::string_view bucket, std::string_view key, std::string_view upload_id,
                           const objects::Upload& upload) {
  // The parts fragment goes in unescaped because it is markup already; escaping it would turn its
  // tags into text. IsTruncated is fixed at false, as the whole part vector is rendered in one
  // answer. Of the upload only its parts are read; the key and id come from the arguments.
  return fmt::format(
      "<ListPartsResult><Bucket>{}</Bucket><Key>{}</Key><UploadId>{}</UploadId><IsTruncated>false</IsTruncated>{}"
      "</ListPartsResult>",
      xml_escape(bucket), xml_escape(key), xml_escape(upload_id), objects::parts_xml(upload.parts));
}

std::string complete_upload_xml(std::string_view location, std::string_view bucket, std::string_view key,
                                std::string_view etag) {
  return fmt::format(
      "<CompleteMultipartUploadResult><Location>{}</Location><Bucket>{}</Bucket><Key>{}</Key><ETag>\"{}\"</ETag>"
      "</CompleteMultipartUploadResult>",
      xml_escape(location), xml_escape(bucket), xml_escape(key), xml_escape(etag));
}

std::string copy_object_xml(const objects::ObjectInfo& object) {
  return fmt::format("<CopyObjectResult><LastModified>{}</LastModified><ETag>\"{}\"</ETag></CopyObjectResult>",
                     xml_escape(object.last_modified), xml_escape(object.etag));
}

std::string copy_part_xml(std::string_view last_modified, std::string_view etag) {
  return fmt::format("<CopyPartResult><LastModified>{}</LastModified><ETag>\"{}\"</ETag></CopyPartResult>",
                     xml_escape(last_modified), xml_escape(etag));
}

std::string location_xml() { return "<LocationConstraint>tarvik</LocationConstraint>"; }

std::string empty_tagging_xml() { return "<Tagging><TagSet></TagSet></Tagging>"; }

namespace {

// Calls `visit(part, number)` for each <Part> element of a CompleteMultipartUpload list whose
// PartNumber reads as a whole number (a leading '+' allowed), with the element's text.
template <class Visit>
void for_each_numbered_part(std::string_view body, Visit&& visit) {
  // The closing ">" in the search text keeps "<PartNumber>" from being taken for the start of a
  // part.
  auto at = body.find("<Part>");
  while (at != std::string_view::npos) {
    auto next = body.find("<Part>", at + 6);
    // 6 is the length of "<Part>". With one part at 10 and the next at 60, the piece starts at 16
    // and is 60 - 10 - 6 = 44 long. The last piece runs to the end of the body, closing tags
    // included.
    std::string_view part = body.substr(at + 6, next == std::string_view::npos ? std::string_view::npos : next - at - 6);
    // Advance before the first continue below; otherwise a skipped part would be scanned again
    // forever.
    at = next;
    auto number_text = element_text(part, "<PartNumber>");
    if (!number_text) continue;
    std::string_view n = *number_text;
    // from_chars does not accept a plus sign, so one is removed first; "++5" is still dropped.
    if (n.starts_with('+')) n.remove_prefix(1);
    std::uint32_t number = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), number);
    // The end check drops text with a tail, such as "5x", and ec catches overflow, such as
    // 4294967296. Zero gets through, so a range check on part numbers is left to the caller.
    if (n.empty() || ec != std::errc() || end != n.data() + n.size()) continue;
    visit(part, number);
  }
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::string>> parse_complete_parts(std::string_view body) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for_each_numbered_part(body, [&](std::string_view part, std::uint32_t number) {
    auto etag_text = element_text(part, "<ETag>");
    // Leaves only the callback, so this part is skipped and the scan goes on with the next.
    if (!etag_text) return;
    // The quotes around an ETag come escaped as the client's XML writer escapes them: "&quot;"
    // from most, "&#34;" from Go's encoding/xml (the AWS SDK for Go, minio-go).
    std::string etag;
    // Each round consumes either one whole quote entity or one byte, so the loop ends.
    // "&quot;ab&quot;" becomes the four characters "ab" with its quotes; other entities are copied
    // through unchanged, and quotes sent literally stay too.
    for (std::string_view e = *etag_text; !e.empty();) {
      std::size_t quote = 0;
      for (std::string_view form : {"&quot;", "&#34;", "&#x22;", "&#X22;"})
        if (e.starts_with(form)) quote = form.size();
      if (quote) {
        etag += '"';
        e.remove_prefix(quote);
      } else {
        etag += e.front();
        e.remove_prefix(1);
      }
    }
    out.emplace_back(number, std::move(etag));
  });
  return out;
}

PartChecksums parse_complete_part_checksums(std::string_view body) {
  PartChecksums out;
  for_each_numbered_part(body, [&](std::string_view part, std::uint32_t number) {
    std::vector<std::pair<std::string, std::string>> named;
    // Closing tags start with "</" and so never match this search. Resuming at open + 1 moves past
    // the current element without needing its end.
    for (auto open = part.find("<Checksum"); open != std::string_view::npos; open = part.find("<Checksum", open + 1)) {
      auto close = part.find('>', open);
      if (close == std::string_view::npos) break;
      std::string_view name = part.substr(open + 1, close - open - 1);
      std::string_view rest = part.substr(close + 1);
      named.emplace_back(std::string(name), std::string(trim(rest.substr(0, rest.find('<')))));
    }
    // A part without checksums gets no entry, and one without an ETag can still get one, so this
    // result must be matched to parse_complete_parts by part number, not by index.
    if (!named.empty()) out.emplace_back(number, std::move(named));
  });
  return out;
}

}  // namespace tarvik::server
