// Buckets and objects over the JSON API and the public reads, against the real executable.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs one server process for the whole suite, so buckets and events left by one test are still
// there for the next, and each test keeps to bucket names of its own. Requests go through call,
// mostly with the key of database shop, and with a reader token of tenant t1 where limited rights
// are tested. The public reads use http_request instead, which is given no credential.
class ObjectHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The 1 MB limit lets a test reach the size bound with a small body.
    server = new Server({"--object-max-mb", "1"}, {{"TARVIK_NO_HARDEN", "1"}});
    // No request can be made without a running server. SetUp then fails each test with the
    // server's output.
    if (!server->started()) return;
    shop_key = string_member(call("POST", "/v1/databases", server->admin_key(), R"({"name":"shop"})").body, "key");
    // The token is made with the database's own key, so the database has to come first.
    reader_token = string_member(call("POST", "/v1/tokens", shop_key, R"({"role":"reader","tenant":"t1"})").body, "token");
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // A fatal failure here keeps the test body from running, so no test works with an empty
  // credential.
  void SetUp() override {
    ASSERT_TRUE(server->started()) << server->output();
    ASSERT_FALSE(shop_key.empty());
    ASSERT_FALSE(reader_token.empty());
  }
  // Static, since SetUpTestSuite calls it before any fixture object exists.
  static HttpResponse call(const std::string& method, const std::string& target, const std::string& credential,
                           const std::string& body = {}, Headers headers = {}) {
    return bearer_request(server->port(), method, target, credential, body, headers);
  }
  static Server* server;
  static std::string shop_key, reader_token;
};
Server* ObjectHttp::server = nullptr;
std::string ObjectHttp::shop_key, ObjectHttp::reader_token;

TEST_F(ObjectHttp, Buckets) {
  // The rows run in order against one server and build on each other: the second "photos" is a 409
  // because the first row made it, and the PATCH of "docs" needs the row that created it. On
  // creation a public of "yes" leaves the bucket private, while PATCH answers 400 to a public of
  // 1.
  struct Case {
    std::string method, target, body;
    int status;
    std::string in_body;
  } cases[] = {
      {"POST", "/v1/buckets", R"({"name":"photos"})", 201, R"("public":false)"},
      {"POST", "/v1/buckets", R"({"name":"docs","public":"yes"})", 201, R"("public":false)"},
      {"POST", "/v1/buckets", R"({"name":"photos"})", 409, R"(bucket \"photos\" already exists)"},
      {"POST", "/v1/buckets", R"({"name":5})", 400, R"(send {\"name\": …, \"public\": false})"},
      {"POST", "/v1/buckets", "[]", 400, "22023"},
      {"POST", "/v1/buckets", "x", 400, "08P01"},
      {"POST", "/v1/buckets", R"({"name":"AB"})", 400, "bucket names are 3–63"},
      {"PATCH", "/v1/buckets/photos", R"({"public":1})", 400, R"(send {\"public\": true|false})"},
      {"PATCH", "/v1/buckets/nope", R"({"public":true})", 404, "42704"},
      {"PATCH", "/v1/buckets/docs", R"({"public":true})", 200, R"("public":true)"},
      {"GET", "/v1/db/shop/buckets", "", 200, R"("name":"docs")"},
      {"DELETE", "/v1/buckets/nope", "", 404, "42704"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, shop_key, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    // Only a fragment of the answer is compared. Where it quotes a message, the backslashes are
    // part of the text, as the message sits inside a JSON string.
    EXPECT_NE(r.body.find(c.in_body), std::string::npos) << c.method << " " << c.target << ": " << r.body;
  }
  // A credential that is not the database's own may read buckets but not change them.
  EXPECT_EQ(call("POST", "/v1/buckets", reader_token, R"({"name":"mine"})").status, 403);
  EXPECT_EQ(call("GET", "/v1/buckets", reader_token).status, 200);
  EXPECT_EQ(call("GET", "/v1/db/system/buckets", server->admin_key()).body.find("no object store") != std::string::npos,
            true);
  EXPECT_EQ(call("GET", "/v1/db/nosuch/buckets", server->admin_key()).status, 404);
  // Asking for the buckets of an unknown database must not create its object file as a side
  // effect.
  EXPECT_FALSE(std::filesystem::exists(server->data_dir() / "databases" / "nosuch-objects.tarvik"));
}

TEST_F(ObjectHttp, ObjectsVersionsAndAnswers) {
  call("POST", "/v1/buckets", shop_key, R"({"name":"files"})");
  // Sent without a content type, so the answer below shows the default one. The x-amz-meta- prefix
  // is dropped from the metadata names.
  auto first = call("PUT", "/v1/objects/files/dir/a.txt", shop_key, "0123456789",
                    {{"x-amz-meta-color", "red"}, {"x-amz-meta-note", "caf\xc3\xa9"}});
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_NE(first.body.find(R"("contentType":"application/octet-stream")"), std::string::npos);
  EXPECT_NE(first.body.find(R"("metadata":{"color":"red","note":""})"), std::string::npos) << first.body;
  // Kept because the next PUT replaces the content under this key. From then on the ten bytes can
  // be read only by naming this version.
  const std::string v1 = string_member(first.body, "version");
  auto second = call("PUT", "/v1/objects/files/dir/a.txt", shop_key, "second", {{"content-type", "text/plain"}});
  ASSERT_EQ(second.status, 201);
  EXPECT_NE(second.body.find("\"previous\":[\"" + v1 + "\"]"), std::string::npos) << second.body;

  // A read that names no version gives the newest. This answer's etag is used again further down.
  auto got = call("GET", "/v1/objects/files/dir/a.txt", shop_key);
  EXPECT_EQ(got.body, "second");
  EXPECT_EQ(got.headers["content-type"], "text/plain");
  EXPECT_EQ(got.headers["accept-ranges"], "bytes");
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(got.headers["x-tarvik-sha256"].size(), 64u);
  EXPECT_EQ(call("GET", "/v1/objects/files/dir/a.txt?version=" + v1, shop_key).body, "0123456789");
  // An unknown version is a 404 and does not fall back to the newest content.
  EXPECT_EQ(call("GET", "/v1/objects/files/dir/a.txt?version=ffff", shop_key).status, 404);
  EXPECT_NE(call("GET", "/v1/objects/files/dir/a.txt?info", shop_key).body.find(R"({"object":{"bucket":"files")"),
            std::string::npos);
  EXPECT_EQ(call("GET", "/v1/objects/files/missing", shop_key).body.find("42704") != std::string::npos, true);

  // The object has ten bytes, 0 to 9. An end past the last byte is cut to it, so 3-100 gives 3-9,
  // and a suffix of 30 gives the whole object. A start at 10 or a suffix of 0 selects nothing and
  // is a 416. A reversed range or another unit is ignored with a 200. Two ranges in one header are
  // answered with a single range covering everything, not with a multipart body.
  struct Range {
    std::string header;
    int status;
    std::string body, content_range;
  } ranges[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/10"}, {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},    {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=3-100", 206, "3456789", "bytes 3-9/10"}, {"bytes=6-2", 200, "0123456789", ""},
      {"bytes=10-", 416, "", "bytes */10"},        {"bytes=-0", 416, "", "bytes */10"},
      {"items=0-1", 200, "0123456789", ""},        {"bytes=0-1,5-6", 206, "0123456789", "bytes 0-9/10"},
  };
  for (const auto& r : ranges) {
    // Names the first version, since the current content is the six bytes of "second" and would
    // not fit the table.
    auto a = call("GET", "/v1/objects/files/dir/a.txt?version=" + v1, shop_key, "", {{"range", r.header}});
    EXPECT_EQ(a.status, r.status) << r.header;
    EXPECT_EQ(a.body, r.body) << r.header;
    EXPECT_EQ(a.headers["content-range"], r.content_range) << r.header;
  }
  const std::string etag = got.headers["etag"];
  EXPECT_EQ(call("GET", "/v1/objects/files/dir/a.txt", shop_key, "", {{"if-none-match", etag}}).status, 304);
  EXPECT_EQ(call("GET", "/v1/objects/files/dir/a.txt", shop_key, "", {{"if-none-match", "W/" + etag}}).status, 200);
  // HEAD gives the status and length a GET of the same range would have, 206 and 5, but no body.
  auto head = call("HEAD", "/v1/objects/files/dir/a.txt?version=" + v1, shop_key, "", {{"range", "bytes=0-4"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers["content-length"], "5");
  EXPECT_TRUE(head.body.empty());

  // An empty object announces no byte, whatever range is asked.
  ASSERT_EQ(call("PUT", "/v1/objects/files/empty", shop_key, "").status, 201);
  // Byte 0 does not exist here, yet the answer is a plain 200 of length 0, unlike the 416 for a
  // start past the end of the ten-byte object.
  auto empty = call("GET", "/v1/objects/files/empty", shop_key, "", {{"range", "bytes=0-0"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-length"], "0");

  // Large bodies stream both ways, in chunks the client reassembles.
  std::string big(200000, 'x');
  // The letters cycle so that chunks put together in the wrong order show up in the comparison,
  // which a run of one letter would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(call("PUT", "/v1/objects/files/big", shop_key, big).status, 201);
  EXPECT_EQ(call("GET", "/v1/objects/files/big", shop_key).body, big);
  // 1048577 is 1024 * 1024 + 1, one byte over the limit. The limit itself is allowed, as the
  // 1048576 bytes of "exact" show.
  auto over = call("PUT", "/v1/objects/files/huge", shop_key, std::string(1048577, 'x'));
  EXPECT_EQ(over.status, 400);
  EXPECT_NE(over.body.find("the object is over the 1 MB limit"), std::string::npos);
  EXPECT_EQ(call("PUT", "/v1/objects/files/exact", shop_key, std::string(1048576, 'x')).status, 201);

  // The bucket still holds objects, so it cannot be deleted.
  EXPECT_EQ(call("DELETE", "/v1/buckets/files", shop_key).status, 409);
  EXPECT_EQ(call("DELETE", "/v1/objects/files/big", shop_key).body, R"({"deleted":true})");
  // Deleting a key that is already gone is no error; the answer only says that nothing was
  // deleted.
  EXPECT_EQ(call("DELETE", "/v1/objects/files/big", shop_key).body, R"({"deleted":false})");
  EXPECT_EQ(call("PUT", "/v1/objects/nobucket/k", shop_key, "x").status, 404);
}

// A download resumed with If-Range gets the range only of the version it names; of any other
// it gets the whole object, never bytes of one spliced onto the other.
TEST_F(ObjectHttp, IfRangeServesTheRangeOnlyOfTheVersionItNames) {
  call("POST", "/v1/buckets", shop_key, R"({"name":"resumed"})");
  ASSERT_EQ(call("PUT", "/v1/objects/resumed/f", shop_key, "0123456789").status, 201);
  // One HEAD gives both values that If-Range can carry, the etag and the modification date.
  auto head = call("HEAD", "/v1/objects/resumed/f", shop_key);
  const std::string etag = head.headers["etag"], modified = head.headers["last-modified"];
  ASSERT_FALSE(etag.empty());
  ASSERT_EQ(modified.size(), 29u) << modified;
  // The first 17 characters are the day and date with the space after them, as in "Thu, 01 Jan
  // 2009 ", so this is midnight of the day the object was written. It equals the real time only
  // for an object written in that very second, and the table then takes a fixed old date instead.
  const std::string earlier = modified.substr(0, 17) + "00:00:00 GMT";
  struct Case {
    std::string if_range;
    int status;
    std::string body;
  } cases[] = {
      {etag, 206, "56789"},
      {modified, 206, "56789"},
      {"\"0123456789abcdef0123456789abcdef\"", 200, "0123456789"},
      {"W/" + etag, 200, "0123456789"},
      {earlier == modified ? "Thu, 01 Jan 2009 00:00:00 GMT" : earlier, 200, "0123456789"},
  };
  // The exact etag or date gives bytes 5 to 9 with a 206. A foreign etag, the weak form of the
  // right one or an earlier date gives all ten bytes with a 200.
  for (const auto& c : cases) {
    auto got = call("GET", "/v1/objects/resumed/f", shop_key, "", {{"range", "bytes=5-"}, {"if-range", c.if_range}});
    EXPECT_EQ(got.status, c.status) << c.if_range;
    EXPECT_EQ(got.body, c.body) << c.if_range;
  }
}

// A write naming a condition the API does not evaluate changes nothing.
TEST_F(ObjectHttp, ConditionalWritesAreRefused) {
  call("POST", "/v1/buckets", shop_key, R"({"name":"kept"})");
  ASSERT_EQ(call("PUT", "/v1/objects/kept/a.txt", shop_key, "first").status, 201);
  for (const char* method : {"PUT", "DELETE"})
    for (const char* header : {"if-none-match", "if-match", "if-unmodified-since"}) {
      // The refusal does not depend on whether the condition would hold, so "*" serves for all
      // three headers.
      auto r = call(method, "/v1/objects/kept/a.txt", shop_key, "second", {{header, "*"}});
      EXPECT_EQ(r.status, 400) << method << " " << header << ": " << r.body;
      EXPECT_NE(r.body.find("0A000"), std::string::npos) << r.body;
    }
  // Still "first" after three PUTs and three DELETEs, so each was refused before it touched the
  // object.
  EXPECT_EQ(call("GET", "/v1/objects/kept/a.txt", shop_key).body, "first");
  // So does a delete that names one version, its own or another object's: it would have removed
  // every version.
  auto second = call("PUT", "/v1/objects/kept/a.txt", shop_key, "second");
  ASSERT_EQ(second.status, 201);
  ASSERT_EQ(call("PUT", "/v1/objects/kept/b.txt", shop_key, "other").status, 201);
  const std::string v2 = string_member(second.body, "version");
  // The targets are the object's own version, that version under another key, and an empty one:
  // giving the parameter at all is refused, whatever its value. The last element is spelled as a
  // std::string because the list's type is deduced and all elements must agree.
  for (const std::string& target : {"/v1/objects/kept/a.txt?version=" + v2, "/v1/objects/kept/b.txt?version=" + v2,
                                    std::string("/v1/objects/kept/b.txt?version=")}) {
    auto r = call("DELETE", target, shop_key);
    EXPECT_EQ(r.status, 400) << target << ": " << r.body;
    EXPECT_NE(r.body.find("0A000"), std::string::npos) << r.body;
  }
  EXPECT_EQ(call("GET", "/v1/objects/kept/a.txt", shop_key).body, "second");
  EXPECT_EQ(call("GET", "/v1/objects/kept/b.txt", shop_key).body, "other");
}

// A write's Content-MD5 is compared with the bytes: one that differs stores nothing, neither a
// new object nor a new version over the one kept.
TEST_F(ObjectHttp, ContentMd5IsCompared) {
  call("POST", "/v1/buckets", shop_key, R"({"name":"digests"})");
  // The MD5 of "hello" is 5d41402abc4b2a76b9719d911017c592.
  const std::string hello_md5 = "XUFAKrxLKna5cZ2REBfFkg==";
  // The order matters: the first row stores right.txt, so the second, whose body differs only in
  // its last letter, tries to replace an existing object. The third tries to create a new one with
  // a wrong digest, and the last sends a value that is not Base64 at all.
  struct Case {
    std::string key, body, md5;
    int status;
  } cases[] = {
      {"right.txt", "hello", hello_md5, 201},
      {"right.txt", "hellO", hello_md5, 400},
      {"wrong.txt", "hello", "AAAAAAAAAAAAAAAAAAAAAA==", 400},
      {"garbled.txt", "hello", "not base64!", 400},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/v1/objects/digests/" + c.key, shop_key, c.body, {{"content-md5", c.md5}});
    EXPECT_EQ(r.status, c.status) << c.key << " " << c.body << ": " << r.body;
    if (c.status == 400) {
      EXPECT_NE(r.body.find("Content-MD5"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(call("GET", "/v1/objects/digests/right.txt", shop_key).body, "hello");
  EXPECT_EQ(call("GET", "/v1/objects/digests/wrong.txt", shop_key).status, 404);
  // An empty list of previous versions shows that the refused second PUT left no version behind.
  EXPECT_NE(call("GET", "/v1/objects/digests/right.txt?info", shop_key).body.find(R"("previous":[])"), std::string::npos);
}

// A key is the bytes its escapes give. Bytes that are not UTF-8 are refused on every path, since
// folding them into replacement characters would make "a%FF" and "a%FE" one object; the
// replacement character itself, sent as UTF-8, is a key like any other.
TEST_F(ObjectHttp, KeysThatAreNotUtf8AreRefused) {
  call("POST", "/v1/buckets", shop_key, R"({"name":"bytes"})");
  // %EF%BF%BD is the replacement character U+FFFD in UTF-8. This object is the one that a%FF and
  // a%FE would land on if bad bytes were folded.
  ASSERT_EQ(call("PUT", "/v1/objects/bytes/a%EF%BF%BD", shop_key, "replacement").status, 201);
  ASSERT_EQ(call("PUT", "/v1/objects/bytes/%C3%A9t%C3%A9", shop_key, "summer").status, 201);
  // FF and FE never occur in UTF-8, C3 begins a two-byte character that is cut off here, and ED A0
  // 80 encodes a surrogate, which UTF-8 does not allow.
  for (const char* key : {"a%FF", "a%FE", "a%C3", "%ED%A0%80"})
    for (const char* method : {"PUT", "GET", "HEAD", "DELETE"}) {
      auto r = call(method, std::string("/v1/objects/bytes/") + key, shop_key, method == std::string("PUT") ? "x" : "");
      EXPECT_EQ(r.status, 400) << method << " " << key << ": " << r.body;
      // An answer to HEAD has no body, so only its status can be checked.
      if (method != std::string("HEAD")) EXPECT_NE(r.body.find("22021"), std::string::npos) << r.body;
    }
  // Had a bad key been folded into this one, the PUTs above would have replaced the content with
  // "x" and the DELETEs removed it.
  EXPECT_EQ(call("GET", "/v1/objects/bytes/a%EF%BF%BD", shop_key).body, "replacement");
  EXPECT_EQ(call("GET", "/v1/objects/bytes/%C3%A9t%C3%A9", shop_key).body, "summer");
}

TEST_F(ObjectHttp, TenantsAndListing) {
  call("POST", "/v1/buckets", shop_key, R"({"name":"shared"})");
  for (const char* k : {"a/1", "a/2", "b"}) call("PUT", std::string("/v1/objects/shared/") + k, shop_key, k);
  // With the delimiter, a/1 and a/2 collapse into the one prefix "a/", while b has no slash and is
  // listed as a key. This runs before the tenant's write below, which would add a prefix of its
  // own.
  auto listed = call("GET", "/v1/objects/shared?delimiter=/", shop_key);
  EXPECT_NE(listed.body.find(R"("prefixes":["a/"],"truncated":false)"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find(R"("key":"b")"), std::string::npos);
  // A limit of 0 returns no key but still reports that there are more. A limit that is not a
  // number is no error, and the listing is then complete.
  EXPECT_NE(call("GET", "/v1/objects/shared?limit=0", shop_key).body.find(R"("truncated":true)"), std::string::npos);
  EXPECT_NE(call("GET", "/v1/objects/shared?limit=abc", shop_key).body.find(R"("truncated":false)"), std::string::npos);
  // A tenant credential writes and lists only under its prefix.
  EXPECT_EQ(call("PUT", "/v1/objects/shared/x", reader_token, "x").status, 403);
  // The token's role is reader, yet it may write under tenants/t1/, and the object is recorded as
  // owned by t1.
  auto mine = call("PUT", "/v1/objects/shared/tenants/t1/x", reader_token, "mine");
  ASSERT_EQ(mine.status, 201) << mine.body;
  EXPECT_NE(mine.body.find(R"("owner":"t1")"), std::string::npos);
  // No prefix is asked for, so it is the credential alone that confines the listing and hides b.
  auto theirs = call("GET", "/v1/objects/shared", reader_token);
  EXPECT_NE(theirs.body.find("tenants/t1/x"), std::string::npos);
  EXPECT_EQ(theirs.body.find(R"("key":"b")"), std::string::npos);
}

TEST_F(ObjectHttp, PublicReads) {
  call("POST", "/v1/buckets", shop_key, R"({"name":"site"})");
  call("PUT", "/v1/objects/site/index.html", shop_key, "<h1>hi</h1>", {{"content-type", "text/html"}});
  call("PUT", "/v1/objects/site/tenants/t9/x", shop_key, "tenant file");
  // While the bucket is private, the public path answers as if the object were not there.
  EXPECT_EQ(http_request(server->port(), "GET", "/o/shop/site/index.html").body.find("no such object") !=
                std::string::npos,
            true);
  call("PATCH", "/v1/buckets/site", shop_key, R"({"public":true})");
  // The public path ignores the version parameter and serves the current object, where the JSON
  // API gives a 404 for a version it does not know.
  auto page = http_request(server->port(), "GET", "/o/shop/site/index.html?version=x");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>hi</h1>");
  EXPECT_EQ(page.headers["cache-control"], "public, max-age=300");
  // A stored page is served from the console's origin: it must not run as part of it.
  EXPECT_EQ(page.headers["content-security-policy"], "sandbox allow-scripts");
  // The sandbox header is also sent on reads through the JSON API, not just on public ones.
  EXPECT_EQ(call("GET", "/v1/objects/site/index.html", shop_key).headers["content-security-policy"],
            "sandbox allow-scripts");
  auto head = http_request(server->port(), "HEAD", "/o/shop/site/index.html");
  // The length of "<h1>hi</h1>": 4 + 2 + 5 bytes.
  EXPECT_EQ(head.headers["content-length"], "11");
  EXPECT_EQ(head.headers["cache-control"], "public, max-age=300");
  // Making a bucket public opens all of it, including keys under a tenant's prefix.
  EXPECT_EQ(http_request(server->port(), "GET", "/o/shop/site/tenants/t9/x").body, "tenant file");
  auto missing = http_request(server->port(), "GET", "/o/shop/site/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("the object does not exist"), std::string::npos);
  EXPECT_NE(http_request(server->port(), "GET", "/o/nosuch/site/x").body.find("3D000"), std::string::npos);
  call("PATCH", "/v1/buckets/site", shop_key, R"({"public":false})");
  // Turning public off holds from the next request to the server, even though earlier answers
  // allowed caching for 300 seconds.
  EXPECT_EQ(http_request(server->port(), "GET", "/o/shop/site/index.html").status, 404);
}

}  // namespace

namespace {

// Changes reach the topic "objects" in the order they committed: a bucket's event is there
// when its request answers, an object's follows shortly after.
TEST_F(ObjectHttp, EventsReachTheObjectsTopicInOrder) {
  ASSERT_EQ(call("POST", "/v1/buckets", shop_key, R"({"name":"evts"})").status, 201);
  // Reads the topic from its start on each call. It also holds the events of the tests that ran
  // before in this database.
  auto topic = [&] { return call("GET", "/v1/db/shop/streams/objects?limit=1000", shop_key).body; };
  // Read once without polling, because a bucket's event must be there by the time its request has
  // answered.
  EXPECT_NE(topic().find(R"("key":"evts/")"), std::string::npos);
  const std::string put1 = string_member(call("PUT", "/v1/objects/evts/k", shop_key, "one").body, "version");
  const std::string put2 = string_member(call("PUT", "/v1/objects/evts/k", shop_key, "two!").body, "version");
  // The object has to go first, as a bucket that still holds one is refused with a 409.
  ASSERT_EQ(call("DELETE", "/v1/objects/evts/k", shop_key).status, 200);
  ASSERT_EQ(call("DELETE", "/v1/buckets/evts", shop_key).status, 200);
  // The last change made, so once its event is in the topic the earlier ones must be there too.
  const std::string deleted = R"({"bucket":"evts","event":"bucket.deleted"})";
  std::string body;
  // Waits at most 50 * 100 ms, about 5 s. If the event never comes, the loop ends with the last
  // read and the checks below fail showing it.
  for (int i = 0; i < 50; ++i) {
    body = topic();
    if (body.find(deleted) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Sizes 3 and 4 are the lengths of "one" and "two!". The version ids tie the two puts to this
  // test, since those fragments do not name the bucket.
  const std::vector<std::string> expected = {
      R"({"bucket":"evts","event":"bucket.created"})",
      R"("event":"object.put","key":"k","size":3,"version":")" + put1,
      R"("event":"object.put","key":"k","size":4,"version":")" + put2,
      R"({"bucket":"evts","event":"object.deleted","key":"k"})",
      deleted,
  };
  std::size_t at = 0;
  for (const auto& e : expected) {
    // Each search begins after the previous match, so an event that comes too early is not found
    // and the order is enforced.
    const std::size_t found = body.find(e, at);
    ASSERT_NE(found, std::string::npos) << e << " after " << at << " in " << body;
    // A second search, from one character past the match, catches an event delivered twice.
    EXPECT_EQ(body.find(e, found + 1), std::string::npos) << "twice: " << e;
    at = found + e.size();
  }
}

}  // namespace
