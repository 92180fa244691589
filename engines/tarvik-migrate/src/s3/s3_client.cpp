/*
 * Talks to an S3 service over libcurl: the operations build parameters for send, which checks the
 * extra headers, signs the request, runs the transfer and returns whatever status came back. While
 * curl runs, its callbacks share one Transfer on send's stack: the header callback sets the status
 * first, and the body callback uses it to choose between the caller's sink and the collected body.
 * Document reads then pass a status check and a UTF-8 check before the XML is picked apart. One
 * client has a single curl handle, so its requests must run one after another.
 */
#include "s3/s3_client.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <unistd.h>

#include <curl/curl.h>

#include "s3/xml_scan.hpp"
#include "tarvik-migrate/source_io.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-text/sha256_hasher.hpp"

namespace tarvik::inline migrate {
namespace {

// Bounds one request from connect to last byte, body included, so even a transfer that keeps
// moving ends after ten minutes.
constexpr long kOverallTimeoutSeconds = 600;
// Largest stretch of a body piece that get_object hands to the blob writer in one call (1 MiB).
constexpr std::size_t kPiece = 1u << 20;

// A non-zero return makes curl abort the transfer. Curl calls this regularly even while no bytes
// move, so a stalled request notices the cancellation too.
int stop_when_cancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return source_io_cancelled() ? 1 : 0; }

// Changes ASCII letters alone and ignores the locale, which is enough for header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// CR and LF count as blanks because curl hands over header lines with their line ending still
// attached.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// A tab passes and so does an empty value; control characters, line breaks and bytes above 0x7E do
// not.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; });
}

// The whole text has to be a number that fits: "12" gives 12, while "12x", an overflowing number,
// an empty text and a missing element all give 0.
std::uint64_t number_or_zero(const std::optional<std::string>& text) {
  std::uint64_t v = 0;
  if (!text) return 0;
  const auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  return ec == std::errc() && p == text->data() + text->size() ? v : 0;
}

// S3 sends ETags in double quotes; they are stripped here so that listed ETags compare with bare
// ones.
std::string unquoted(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// A missing element and an empty one look the same to the caller; code that must tell them apart
// calls xml_first itself.
std::string field(std::string_view doc, std::string_view tag) { return xml_first(doc, tag).value_or(""); }

// The global setup of libcurl must not run twice at the same time, and clients may be built on
// several threads, so call_once guards it.
void curl_setup_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer collects while curl runs it.
struct Transfer {
  S3Answer answer;
  // Points at send's own parameter, so the pointer is set even when the caller gave no sink;
  // on_body therefore tests the function behind it as well.
  const BodySink* sink = nullptr;
  std::size_t limit = kS3DocumentLimit;
  // Set once an error body has passed the limit; the rest of that body is then read and dropped.
  bool overflow = false;
  std::optional<std::string> stop;  // why the transfer was stopped from our side
  std::string_view upload;          // the request body still to send
};

bool success(long status) { return status >= 200 && status <= 299; }

// Runs for one header line at a time. It must report the full size as consumed, since any other
// count makes curl fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 100): what came before belonged to that one.
    t.answer.headers.clear();
    return size * n;
  }
  // The split is at the first colon, so a value may hold colons itself. The blank line that ends
  // the headers has none and is skipped.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t.answer.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  return size * n;
}

// Depends on the status already being in t.answer, which StatusHook sees to. An error document
// never reaches the sink, so it cannot end up in a stored object or a hash.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view piece(data, size * n);
  const bool ok = success(t.answer.status);
  if (ok && t.sink && *t.sink) {
    if (auto failed = (*t.sink)(piece)) {
      // Returning 0 for a non-empty piece makes curl stop with a general write error; the real
      // reason is kept in t.stop, which send reports first.
      t.stop = std::move(*failed);
      return 0;
    }
    return piece.size();
  }
  // Claiming the piece as consumed lets the transfer end normally, so the caller still gets the
  // status of an oversized error answer.
  if (t.overflow) return piece.size();
  // Tested before the append, so the collected body never grows past the limit. A body of exactly
  // the limit still passes.
  if (t.answer.body.size() + piece.size() > t.limit) {
    if (ok) {
      t.stop = "the answer is longer than " + std::to_string(t.limit) + " bytes";
      return 0;
    }
    t.overflow = true;  // an error document that long is not read
    t.answer.body.clear();
    return piece.size();
  }
  t.answer.body.append(piece);
  return piece.size();
}

// Hands curl the next stretch of the body and shortens the view by it. Once the view is empty this
// returns 0, which curl takes as the end of the body.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t take = std::min(size * n, t.upload.size());
  std::copy_n(t.upload.data(), take, buffer);
  t.upload.remove_prefix(take);
  return take;
}

// A header line that HTTP can carry: a token name and a value without line breaks.
bool header_safe(std::string_view name, std::string_view value) {
  // Upper-case names are refused as well, so callers have to lower them first, as object_headers
  // does.
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  return visible_ascii(value);
}

// Fills the first "{}" with a and later ones with b: "writing {}/{}" with "docs" and "x.txt" gives
// "writing docs/x.txt". Inserted text is not scanned again, so a key that holds "{}" comes out
// unchanged.
std::string what_of(std::string_view pattern, std::string_view a, std::string_view b = {}) {
  std::string out;
  std::size_t at = 0;
  int arg = 0;
  for (;;) {
    const auto brace = pattern.find("{}", at);
    if (brace == std::string_view::npos) break;
    out.append(pattern.substr(at, brace - at)).append(arg++ == 0 ? a : b);
    at = brace + 2;
  }
  out.append(pattern.substr(at));
  return out;
}

}  // namespace

// Owns the curl handle that successive requests reuse, which lets curl keep its connections open
// between them. A failed setup leaves the pointer null, and send turns that into an error text.
struct S3Client::Agent {
  CURL* curl = nullptr;
  Agent() {
    curl_setup_once();
    curl = curl_easy_init();
  }
  ~Agent() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// The name must be given in lower case, because on_header stores the names that way.
std::optional<std::string> S3Answer::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// The constructors, moves and destructor are defined here because Agent is complete in this file
// alone and unique_ptr needs that to delete it. A moved-from client has no agent and may only be
// assigned to or destroyed.
S3Client::S3Client(S3Url url) : url_(std::move(url)), agent_(std::make_unique<Agent>()) {}
S3Client::S3Client(S3Client&&) noexcept = default;
S3Client& S3Client::operator=(S3Client&&) noexcept = default;
S3Client::~S3Client() = default;

S3Result<S3Client> S3Client::open(std::string_view url) {
  auto parsed = parse_s3_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return S3Client(std::move(*parsed));
}

S3Result<S3Answer> S3Client::send(std::string_view method, const std::optional<std::string>& bucket,
                                  std::string_view key, const S3Params& params, std::string_view body,
                                  const S3Headers& extra, const BodySink& sink, std::size_t limit) {
  // Checked before signing: a line break in a value would otherwise start a header of its own in
  // the request.
  for (const auto& [name, value] : extra)
    if (!header_safe(name, value)) return std::unexpected("the header " + name + " cannot be sent");
  if (!agent_->curl) return std::unexpected("the HTTP client could not be set up");
  // The signature covers the hash of the body, so the whole body has to be in memory before the
  // request starts.
  const std::string payload_hash = body.empty() ? std::string(kEmptySha256) : sha256_hex(body);
  const SignedRequest signed_request =
      sign_s3_request(url_, method, bucket, key, params, payload_hash, extra, std::time(nullptr));

  CURL* c = agent_->curl;
  // Clears the options of the previous request, such as NOBODY or UPLOAD, but keeps live
  // connections.
  curl_easy_reset(c);
  Transfer t;
  t.sink = &sink;
  t.limit = limit;
  t.upload = body;
  curl_slist* list = nullptr;
  // "name;" is how curl sends a header with an empty value ("name:" would drop it), and an
  // empty content type is signed, so it has to arrive.
  for (const auto& [name, value] : signed_request.headers)
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
  // Headers curl would add on its own: nothing unsigned that changes what the server does.
  list = curl_slist_append(list, "Expect:");
  // A comparison with the lower-case name is enough, since header_safe has already refused names
  // with capitals.
  const bool has_type = std::any_of(extra.begin(), extra.end(), [](const auto& h) { return h.first == "content-type"; });
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  char error[CURL_ERROR_SIZE] = {0};
  // The method is a view that need not end in a null byte, and curl wants a C string.
  const std::string method_text(method);
  curl_easy_setopt(c, CURLOPT_URL, signed_request.url.c_str());
  // An object key may hold "./" and "../" segments; they are sent as signed, never resolved.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kOverallTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A source that takes the request and then sends nothing fails it after the read time-out,
  // and a cancelled job's request ends at once.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // A time of zero would switch the stall check off, so a read time-out of 500 ms, which is cut to
  // 0 seconds, becomes 1.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(
                       1, std::chrono::duration_cast<std::chrono::seconds>(source_read_timeout()).count())));
  // Without this curl never calls the progress function, and a cancelled job would wait for its
  // transfer to end.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_when_cancelled);
  // The signature belongs to this host and path, so a redirect is not followed; it comes back as
  // an ordinary 3xx answer.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, url_.verify_tls ? 1L : 0L);
  // The value 2 demands that the certificate names the host; both checks follow the one setting in
  // the URL.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, url_.verify_tls ? 2L : 0L);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells curl that no body follows the headers; with just the method name changed it would wait
    // for one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces the method name alone, which is all DELETE needs; a body is sent for PUT and POST.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    if (method == "PUT" || method == "POST") {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, on_upload);
      curl_easy_setopt(c, CURLOPT_READDATA, &t);
      // Gives curl the exact length, also when it is 0, so the body goes out with a Content-Length
      // and not in chunks.
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  // The status is known before the first body byte; the write callback reads it from here.
  struct StatusHook {
    static std::size_t header(char* data, std::size_t size, std::size_t n, void* user) {
      auto& tr = *static_cast<Transfer*>(user);
      const std::string_view line(data, size * n);
      // An interim answer has a status line too; the last one seen wins, so a 100 followed by a
      // 200 leaves 200.
      if (line.starts_with("HTTP/")) {
        const auto sp = line.find(' ');
        long status = 0;
        // The three characters after the first space are the code: "HTTP/1.1 404 Not Found" gives
        // 404, and "HTTP/2 200" gives 200. A line without a space leaves the status 0, which is no
        // success.
        if (sp != std::string_view::npos) {
          const std::string_view code = line.substr(sp + 1, 3);
          std::from_chars(code.data(), code.data() + code.size(), status);
        }
        tr.answer.status = status;
      }
      return on_header(data, size, n, user);
    }
  };
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, StatusHook::header);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Curl does not copy the header list, so it may be freed only after the transfer has ended.
  curl_slist_free_all(list);
  // The handle outlives this call but still points at the local Transfer and error buffer; the
  // reset drops those pointers.
  curl_easy_reset(c);
  // Comes before the curl code: a stop from our side also shows up there, but as a mere write
  // error.
  if (t.stop) return std::unexpected(*t.stop);
  if (rc != CURLE_OK) {
    const std::string why = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return std::unexpected(method_text + " " + signed_request.url + ": " + why);
  }
  t.answer.status = status;
  return std::move(t.answer);
}

// Takes the answer by value and hands it back on success, so callers can move it along. With no
// readable error document the code and message are empty, and the text shrinks to something like
// "listing docs: 404".
S3Result<S3Answer> check_response(S3Answer answer, std::string_view what) {
  if (success(answer.status)) return answer;
  std::string_view doc = answer.body;
  // The body of a failed answer can be anything; if it is not UTF-8 the message is built from the
  // status alone.
  if (!valid_utf8(doc)) doc = {};
  const std::string text = std::string(what) + ": " + std::to_string(answer.status) + " " + field(doc, "Code") + " " +
                           field(doc, "Message");
  return std::unexpected(std::string(trim(text)));
}

ObjectPage read_object_page(std::string_view doc) {
  ObjectPage page;
  for (const std::string& raw : xml_raw_elements(doc, "Contents")) {
    ObjectEntry e;
    e.key = field(raw, "Key");
    e.etag = unquoted(field(raw, "ETag"));
    e.last_modified = field(raw, "LastModified");
    e.size = number_or_zero(xml_first(raw, "Size"));
    page.entries.push_back(std::move(e));
  }
  // A missing element compares unequal to "true", so it means that this is the last page.
  page.truncated = xml_first(doc, "IsTruncated") == "true";
  return page;
}

VersionPage read_version_page(std::string_view doc) {
  VersionPage page;
  std::size_t at = 0;
  // Versions and delete markers come mixed, and their order within a key tells their age, so both
  // are read in one pass in document order and not one kind after the other.
  for (;;) {
    const auto v = doc.find("<Version>", at);
    const auto d = doc.find("<DeleteMarker>", at);
    if (v == std::string_view::npos && d == std::string_view::npos) break;
    // npos is the largest value, so the comparison also holds when one kind has run out: with d at
    // 40 and v at npos, the delete marker is next.
    const bool marker = d < v;
    const std::string_view tag = marker ? "DeleteMarker" : "Version";
    // The 2 stands for the angle brackets, so "<Version>" is 7 + 2 = 9 characters; the closing tag
    // adds a slash, hence the 3 further down.
    const std::size_t inner = (marker ? d : v) + tag.size() + 2;
    const auto end = doc.find("</" + std::string(tag) + ">", inner);
    if (end == std::string_view::npos) break;
    const std::string_view raw = doc.substr(inner, end - inner);
    VersionEntry e;
    e.key = field(raw, "Key");
    e.version_id = field(raw, "VersionId");
    e.etag = unquoted(field(raw, "ETag"));
    e.size = number_or_zero(xml_first(raw, "Size"));
    e.is_latest = xml_first(raw, "IsLatest") == "true";
    e.is_delete_marker = marker;
    page.entries.push_back(std::move(e));
    at = end + tag.size() + 3;
  }
  // The version marker may be missing and is then empty; list_versions leaves an empty one out of
  // its request.
  if (xml_first(doc, "IsTruncated") == "true")
    page.next = std::make_pair(field(doc, "NextKeyMarker"), field(doc, "NextVersionIdMarker"));
  return page;
}

namespace {

S3Result<std::string> text_body(S3Answer&& answer) {
  if (!valid_utf8(answer.body)) return std::unexpected("the answer is not UTF-8 text");
  return std::move(answer.body);
}

}  // namespace

S3Result<std::vector<std::string>> S3Client::list_buckets() {
  auto answer = send("GET", std::nullopt, "", {});
  if (!answer) return std::unexpected(answer.error());
  auto ok = check_response(std::move(*answer), "listing buckets");
  if (!ok) return std::unexpected(ok.error());
  auto doc = text_body(std::move(*ok));
  if (!doc) return std::unexpected(doc.error());
  return xml_elements(*doc, "Name");
}

S3Result<ObjectPage> S3Client::list_objects(const std::string& bucket, const std::string& prefix,
                                            const std::string& start_after) {
  S3Params params{{"list-type", "2"}, {"max-keys", "1000"}};
  if (!prefix.empty()) params.emplace_back("prefix", prefix);
  if (!start_after.empty()) params.emplace_back("start-after", start_after);
  // A page may hold 1000 entries, so it gets the larger listing limit instead of the default for
  // small documents.
  auto answer = send("GET", bucket, "", params, {}, {}, nullptr, kS3ListingLimit);
  if (!answer) return std::unexpected(answer.error());
  auto ok = check_response(std::move(*answer), "listing " + bucket);
  if (!ok) return std::unexpected(ok.error());
  auto doc = text_body(std::move(*ok));
  if (!doc) return std::unexpected(doc.error());
  return read_object_page(*doc);
}

S3Result<VersionPage> S3Client::list_versions(const std::string& bucket, const std::string& prefix,
                                              const std::string& key_marker, const std::string& version_marker) {
  S3Params params{{"versions", ""}, {"max-keys", "1000"}};
  if (!prefix.empty()) params.emplace_back("prefix", prefix);
  // A version marker has a meaning only together with a key marker, so it is never sent alone.
  if (!key_marker.empty()) {
    params.emplace_back("key-marker", key_marker);
    if (!version_marker.empty()) params.emplace_back("version-id-marker", version_marker);
  }
  auto answer = send("GET", bucket, "", params, {}, {}, nullptr, kS3ListingLimit);
  if (!answer) return std::unexpected(answer.error());
  auto ok = check_response(std::move(*answer), "listing " + bucket + "'s versions");
  if (!ok) return std::unexpected(ok.error());
  auto doc = text_body(std::move(*ok));
  if (!doc) return std::unexpected(doc.error());
  return read_version_page(*doc);
}

S3Result<bool> S3Client::versioning_on(const std::string& bucket) {
  auto answer = send("GET", bucket, "", {{"versioning", ""}});
  if (!answer) return std::unexpected(answer.error());
  auto ok = check_response(std::move(*answer), bucket + "'s versioning");
  if (!ok) return std::unexpected(ok.error());
  auto doc = text_body(std::move(*ok));
  if (!doc) return std::unexpected(doc.error());
  const auto status = xml_first(*doc, "Status");
  // A suspended bucket still holds the versions written earlier, so it counts as versioned.
  return status == "Enabled" || status == "Suspended";
}

// Streams the body into a blob writer, so the size of the object is not bound by the document
// limit. If no answer arrives, the caller's status stays as it was.
S3Result<FetchedObject> S3Client::get_object(const std::string& bucket, const std::string& key,
                                             const std::optional<std::string>& version,
                                             const objects::ObjectStore& store, long* status) {
  auto writer = objects::BlobWriter::create(store);
  if (!writer) return std::unexpected(writer.error().message);
  S3Params params;
  if (version) params.emplace_back("versionId", *version);
  const BodySink sink = [&](std::string_view piece) -> std::optional<std::string> {
    for (std::size_t at = 0; at < piece.size(); at += kPiece)
      if (auto w = writer->write(piece.substr(at, kPiece)); !w) return w.error().message;
    return std::nullopt;
  };
  auto answer = send("GET", bucket, key, params, {}, {}, sink);
  if (!answer) return std::unexpected("reading " + bucket + "/" + key + ": " + answer.error());
  if (status) *status = answer->status;
  auto ok = check_response(std::move(*answer), "reading " + bucket + "/" + key);
  if (!ok) return std::unexpected(ok.error());
  FetchedObject out;
  const auto type = ok->header("content-type");
  // A missing type, or one that could not be written back as a header later, is replaced by the
  // general binary type.
  out.content_type = !type ? "application/octet-stream" : visible_ascii(*type) ? *type : "application/octet-stream";
  // The names are already lower case, so one prefix test is enough. The prefix has 11 characters:
  // "x-amz-meta-color" is stored as "color". A value with other characters is emptied, but its
  // name stays.
  for (const auto& [name, value] : ok->headers)
    if (name.starts_with("x-amz-meta-")) out.metadata[name.substr(11)] = visible_ascii(value) ? value : "";
  // The blob is finished only after the status check, so an error answer gives no blob.
  auto blob = std::move(*writer).finish();
  if (!blob) return std::unexpected(blob.error().message);
  out.blob = std::move(*blob);
  return out;
}

// Hashes the body as it streams in and keeps none of it, so large objects need little memory.
S3Result<std::string> S3Client::object_sha256(const std::string& bucket, const std::string& key) {
  std::optional<Sha256> sha;
  try {
    sha.emplace();
  } catch (const std::runtime_error&) {
    return std::unexpected("no SHA-256");
  }
  const BodySink sink = [&](std::string_view piece) -> std::optional<std::string> {
    sha->update(piece);
    return std::nullopt;
  };
  auto answer = send("GET", bucket, key, {}, {}, {}, sink);
  if (!answer) return std::unexpected(answer.error());
  auto ok = check_response(std::move(*answer), "reading " + bucket + "/" + key);
  if (!ok) return std::unexpected(ok.error());
  const Sha256::Digest d = sha->finish();
  return lower_hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

S3Result<std::optional<std::string>> S3Client::get_subresource(const std::string& bucket, const std::string& name,
                                                               long* status) {
  auto answer = send("GET", bucket, "", {{name, ""}});
  if (!answer) return std::unexpected(answer.error());
  if (status) *status = answer->status;
  // A refusal is a result here and not an error: a bucket without the asked document answers with
  // an error status, and the caller judges it by the status.
  if (!success(answer->status)) return std::optional<std::string>();
  auto doc = text_body(std::move(*answer));
  if (!doc) return std::unexpected(doc.error());
  return std::optional<std::string>(std::move(*doc));
}

S3Result<void> S3Client::create_bucket(const std::string& bucket) {
  auto answer = send("PUT", bucket, "", {});
  if (!answer) return std::unexpected(answer.error());
  // A conflict counts as success, so asking again for a bucket that is already there does not
  // fail.
  if (answer->status == 409) return {};
  if (auto ok = check_response(std::move(*answer), "creating " + bucket); !ok) return std::unexpected(ok.error());
  return {};
}

S3Result<void> S3Client::delete_object(const std::string& bucket, const std::string& key) {
  auto answer = send("DELETE", bucket, key, {});
  if (!answer) return std::unexpected(answer.error());
  if (auto ok = check_response(std::move(*answer), "deleting " + bucket + "/" + key); !ok)
    return std::unexpected(ok.error());
  return {};
}

S3Result<S3Headers> object_headers(const objects::ObjectInfo& object) {
  S3Headers out;
  out.emplace_back("content-type", object.content_type);
  for (const auto& [name, value] : object.metadata) out.emplace_back("x-amz-meta-" + lower(name), value);
  // send makes the same check, but here the error can name the object, and it comes before any
  // upload has started.
  for (const auto& [name, value] : out)
    if (!header_safe(name, value))
      return std::unexpected(object.bucket + "/" + object.key + ": the header " + name + " cannot be sent");
  return out;
}

namespace {

// Reads up to `n` bytes of the file (fewer only at its end).
S3Result<std::string> read_some(int fd, std::uint64_t n) {
  std::string buf(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  // A single read may return less than asked, so it repeats until the buffer is full or the file
  // ends; a signal in between just repeats the read.
  while (got < buf.size()) {
    const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("reading the local bytes: ") + std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  return buf;
}

}  // namespace

S3Result<void> S3Client::put_object(const std::string& bucket, const std::string& key,
                                    const objects::ObjectStore& store, const objects::ObjectInfo& object) {
  auto file = store.read_blob(object, std::nullopt);
  if (!file) return std::unexpected(file.error().message);
  auto headers = object_headers(object);
  if (!headers) return std::unexpected(headers.error());
  // Up to 64 MiB the object is read whole and sent in one PUT; an object of exactly that size
  // still takes this path.
  if (file->length <= kS3PartSize) {
    auto bytes = read_some(file->fd, file->length);
    if (!bytes) return std::unexpected(bytes.error());
    auto answer = send("PUT", bucket, key, {}, *bytes, *headers);
    if (!answer) return std::unexpected(answer.error());
    if (auto ok = check_response(std::move(*answer), what_of("writing {}/{}", bucket, key)); !ok)
      return std::unexpected(ok.error());
    return {};
  }

  // Content type and metadata travel with the start of the upload; the part requests carry none.
  auto started = send("POST", bucket, key, {{"uploads", ""}}, {}, *headers);
  if (!started) return std::unexpected(started.error());
  auto ok = check_response(std::move(*started), "starting an upload");
  if (!ok) return std::unexpected(ok.error());
  auto doc = text_body(std::move(*ok));
  if (!doc) return std::unexpected(doc.error());
  const auto upload_id = xml_first(*doc, "UploadId");
  // Parts, completion and abort all need this id, so nothing can follow without it.
  if (!upload_id || upload_id->empty()) return std::unexpected("no UploadId");

  // From here on a failure leaves parts stored at the source; the upload is aborted so that
  // they do not stay there, unseen and billed.
  auto upload = [&]() -> S3Result<void> {
    std::string completion = "<CompleteMultipartUpload>";
    // Part numbers start at 1, and the reads go on from the file's current position. An object of
    // 150 MiB gives parts of 64, 64 and 22 MiB; the next read is empty and ends the loop.
    for (std::uint32_t number = 1;; ++number) {
      auto bytes = read_some(file->fd, kS3PartSize);
      if (!bytes) return std::unexpected(bytes.error());
      if (bytes->empty()) break;
      auto part = send("PUT", bucket, key, {{"partNumber", std::to_string(number)}, {"uploadId", *upload_id}}, *bytes);
      if (!part) return std::unexpected(part.error());
      const auto checked = check_response(std::move(*part), "writing part " + std::to_string(number));
      if (!checked) return std::unexpected(checked.error());
      // The completion has to name the ETag of each part as the server gave it, quotes included,
      // so it is escaped for XML but not stripped.
      const auto etag = checked->header("etag");
      completion += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" +
                    xml_escape(etag && visible_ascii(*etag) ? *etag : "") + "</ETag></Part>";
    }
    completion += "</CompleteMultipartUpload>";
    auto done = send("POST", bucket, key, {{"uploadId", *upload_id}}, completion);
    if (!done) return std::unexpected(done.error());
    if (auto c = check_response(std::move(*done), "completing an upload"); !c) return std::unexpected(c.error());
    return {};
  };
  auto result = upload();
  // The outcome of the abort is dropped on purpose: the caller should learn what made the upload
  // fail.
  if (!result) (void)send("DELETE", bucket, key, {{"uploadId", *upload_id}});
  return result;
}

}  // namespace tarvik::migrate
