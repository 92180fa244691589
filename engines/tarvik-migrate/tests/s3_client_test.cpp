// The S3 source's client pieces without a network (URL, signer, XML scanner, answer readers,
// the public-access rule), and against a scripted endpoint for what a real one rarely says.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <filesystem>

#include "s3/s3_client.hpp"
#include "s3/s3_steps.hpp"
#include "s3/xml_scan.hpp"
#include "s3_stub_server.hpp"
#include "tarvik-migrate/s3_runner.hpp"

namespace tarvik::migrate {
namespace {

TEST(S3Url, ParsesAndRefuses) {
  struct Case {
    std::string url;
    std::string access, secret, host, bucket, prefix, error{};
    bool tls = true, verify = true, virtual_host = false;
  } cases[] = {
      {"s3://AK:se%2Fcret@h", "AK", "se/cret", "h", "", ""},
      {"s3://AK:a:b@c@host/b", "AK", "a:b@c", "host", "b", ""},
      {"s3://AK:%zz%4+x%@h", "AK", "%zz%4+x%", "h", "", ""},
      {"s3://a:b@h/", "a", "b", "h", "", ""},
      {"s3://a:b@h//logs", "a", "b", "h", "", "logs"},
      {"s3://a:b@h/b/logs/2024/", "a", "b", "h", "b", "logs/2024/"},
      {"S3://a:b@h/b?secure=0", "a", "b", "h", "b", "", "", false},
      {"s3://a:b@h?insecure", "a", "b", "h", "", "", "", true, false},
      {"s3://a:b@h?insecure=1", "a", "b", "h", "", "", "", true, false},
      {"s3://a:b@h?insecure=false", "a", "b", "h", "", "", "", true, true},
      // Anything but an explicit yes keeps the certificate checks.
      {"s3://a:b@h?insecure=no", "a", "b", "h", "", "", "", true, true},
      {"s3://a:b@h?insecure=off", "a", "b", "h", "", "", "", true, true},
      {"s3://a:b@s3.amazonaws.com/b", "a", "b", "s3.amazonaws.com", "b", "", "", true, true, true},
      {"s3://a:b@s3.amazonaws.com/b?style=path", "a", "b", "s3.amazonaws.com", "b", "", "", true, true, false},
      {"s3://a:b@[::1]:9000/b", "a", "b", "[::1]", "b", ""},
      {"http://a:b@h", "", "", "", "", "", "an S3 URL starts with s3://"},
      {"s3://h/b", "", "", "", "", "", "the S3 URL needs ACCESS_KEY:SECRET@ before the host"},
      {"s3://ak@h", "", "", "", "", "", "the S3 URL needs ACCESS_KEY:SECRET"},
      {"s3://a:b@[::1]", "", "", "", "", "", "bad port 1]"},
      {"s3://a:b@h:99999", "", "", "", "", "", "bad port 99999"},
      {"s3://a:b@h:", "", "", "", "", "", "bad port "},
      {"s3://a:b@:x", "", "", "", "", "", "bad port x"},
      {"s3://a:b@:9000", "", "", "", "", "", "the S3 URL has no host"},
      {"s3://a:b@h?foo=1", "", "", "", "", "", "unknown S3 URL option foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_s3_url(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error(), c.error);
      continue;
    }
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->access_key, c.access);
    EXPECT_EQ(u->secret_key, c.secret);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->bucket.value_or(""), c.bucket);
    EXPECT_EQ(u->prefix, c.prefix);
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->verify_tls, c.verify);
    EXPECT_EQ(u->virtual_host, c.virtual_host);
  }
  EXPECT_EQ(region_of_host("bucket.s3-eu-west-1.amazonaws.com"), "eu-west-1");
  EXPECT_EQ(region_of_host("s3.us-west-2.amazonaws.com"), "us-west-2");
  EXPECT_EQ(region_of_host("minio.local"), "us-east-1");
  EXPECT_EQ(parse_s3_url("s3://a:b@h?region=tarvik")->region, "tarvik");
}

TEST(S3Url, Addressing) {
  struct Case {
    std::string url, bucket, key;
    S3Params params;
    std::string host, full;
  } cases[] = {
      {"s3://a:b@minio.local:9000/b?tls=0", "b", "", {{"list-type", "2"}, {"max-keys", "1000"}}, "minio.local:9000",
       "http://minio.local:9000/b/?list-type=2&max-keys=1000"},
      {"s3://a:b@h:443", "b", "k", {}, "h", "https://h/b/k"},
      {"s3://a:b@h:443?tls=false", "b", "k", {}, "h:443", "http://h:443/b/k"},
      {"s3://a:b@s3.amazonaws.com", "b", "x y", {}, "b.s3.amazonaws.com", "https://b.s3.amazonaws.com/x%20y"},
      {"s3://a:b@h", "b", "a b/c+d", {{"p", "a/b"}}, "h", "https://h/b/a%20b/c%2Bd?p=a%2Fb"},
      {"s3://a:b@h", "b", "/", {}, "h", "https://h/b/"},
      {"s3://a:b@h", "b", "", {{"versions", ""}, {"max-keys", "1000"}}, "h", "https://h/b/?max-keys=1000&versions="},
      {"s3://a:b@[::1]:9000?tls=0&path=/s3", "b", "k", {}, "[::1]:9000", "http://[::1]:9000/s3/b/k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.key);
    const auto a = s3_address(*parse_s3_url(c.url), c.bucket, c.key, c.params);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.url, c.full);
  }
  EXPECT_EQ(s3_address(*parse_s3_url("s3://a:b@h"), std::nullopt, "", {}).path, "/");
}

std::string hex_of(const std::array<unsigned char, 32>& d) {
  std::string out;
  char b[3];
  for (unsigned char c : d) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST(S3Signer, KnownVectors) {
  // HMAC-SHA-256 test cases 2 and 6 of RFC 4231 (a short key; a key longer than a block).
  EXPECT_EQ(hex_of(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex_of(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(sha256_hex(""), kEmptySha256);

  // The GET-object example of the published Signature Version 4 documentation (a ranged read
  // on a virtual-hosted bucket, 2013-05-24T00:00:00Z).
  const auto url = parse_s3_url(
      "s3://AKIAIOSFODNN7EXAMPLE:wJalrXUtnFEMI%2FK7MDENG%2FbPxRfiCYEXAMPLEKEY@s3.amazonaws.com");
  const auto req = sign_s3_request(*url, "GET", std::string("examplebucket"), "test.txt", {}, kEmptySha256,
                                   {{"range", "bytes=0-9"}}, 1369353600);
  EXPECT_EQ(req.url, "https://examplebucket.s3.amazonaws.com/test.txt");
  ASSERT_GE(req.headers.size(), 3u);
  EXPECT_EQ(req.headers[0], (std::pair<std::string, std::string>{"x-amz-date", "20130524T000000Z"}));
  EXPECT_EQ(req.headers[2].second,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Signer, WritesSignTheirContentTypeAndMetadata) {
  objects::ObjectInfo o;
  o.content_type = "";
  o.metadata = {{"b", "2"}, {"a", "one  two"}};
  auto headers = object_headers(o);
  ASSERT_TRUE(headers);
  EXPECT_EQ(*headers, (S3Headers{{"content-type", ""}, {"x-amz-meta-a", "one  two"}, {"x-amz-meta-b", "2"}}));
  const auto url = parse_s3_url("s3://k:s@h:9000?tls=0");
  const auto req = sign_s3_request(*url, "PUT", std::string("b"), "k", {}, kEmptySha256, *headers, 1704164645);
  EXPECT_NE(req.headers[2].second.find(
                "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-a;x-amz-meta-b,"),
            std::string::npos)
      << req.headers[2].second;
  const std::string canonical =
      s3_canonical_request("PUT", s3_address(*url, std::string("b"), "k", {}), {}, kEmptySha256, "20240102T030405Z",
                           *headers);
  EXPECT_NE(canonical.find("\ncontent-type:\nhost:h:9000\n"), std::string::npos) << canonical;
  EXPECT_NE(canonical.find("\nx-amz-meta-a:one two\n"), std::string::npos) << canonical;
  // A value that would split the header is refused before anything is sent.
  o.metadata = {{"a", "x\r\nx-amz-acl: public-read"}};
  EXPECT_FALSE(object_headers(o));
}

TEST(S3Xml, ElementsAndEntities) {
  EXPECT_EQ(xml_elements("<Key>a&amp;b</Key><Key>c&#x41;&#65;&foo;</Key>", "Key"),
            (std::vector<std::string>{"a&b", "cAA&foo;"}));
  struct Case {
    std::string in, out;
  } decode[] = {
      {"&#xD800;", ""}, {"&#;", ""}, {"&#99999999999;", ""}, {"a & b", "a & b"},
      {"a&b&amp;c", "a&b&amp;c"}, {"&quot;x&apos;&lt;&gt;", "\"x'<>"}, {"&#x1F600;", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : decode) EXPECT_EQ(xml_decode(c.in), c.out) << c.in;
  EXPECT_TRUE(xml_elements(R"(<Key id="1">x</Key>)", "Key").empty());
  EXPECT_TRUE(xml_elements("<Key>x", "Key").empty());
  EXPECT_EQ(xml_first("<Owner><DisplayName>o</DisplayName></Owner><Name>b</Name>", "Name"), "b");
  EXPECT_EQ(xml_first("<a/>", "Name"), std::nullopt);
}

TEST(S3Xml, ListingPages) {
  const auto page = read_object_page(
      "<ListBucketResult><IsTruncated>true</IsTruncated>"
      "<Contents><Key>a&amp;amp;b</Key><ETag>&quot;ABC&quot;</ETag><Size>5</Size></Contents>"
      "<Contents><Key>&lt;x</Key><ETag>\"d41d-3\"</ETag><Size>x</Size></Contents>"
      "<Contents><Key>n</Key></Contents></ListBucketResult>");
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.entries[0].key, "a&amp;b");
  EXPECT_EQ(page.entries[0].etag, "ABC");
  EXPECT_EQ(page.entries[0].size, 5u);
  EXPECT_EQ(page.entries[1].key, "<x");
  EXPECT_EQ(page.entries[1].etag, "d41d-3");
  EXPECT_EQ(page.entries[1].size, 0u);
  EXPECT_EQ(page.entries[2].etag, "");

  const auto versions = read_version_page(
      "<IsTruncated>true</IsTruncated>"
      "<Version><Key>a</Key><VersionId>2</VersionId><IsLatest>true</IsLatest></Version>"
      "<DeleteMarker><Key>b</Key><VersionId>9</VersionId></DeleteMarker>"
      "<Version><Key>b</Key><VersionId>1</VersionId><Size>3</Size></Version>");
  ASSERT_EQ(versions.entries.size(), 3u);
  EXPECT_FALSE(versions.entries[0].is_delete_marker);
  EXPECT_TRUE(versions.entries[0].is_latest);
  EXPECT_TRUE(versions.entries[1].is_delete_marker);
  EXPECT_FALSE(versions.entries[2].is_delete_marker);
  EXPECT_EQ(versions.next, std::make_pair(std::string(), std::string()));
  EXPECT_FALSE(read_version_page("<IsTruncated>false</IsTruncated><NextKeyMarker>a</NextKeyMarker>").next);
}

TEST(S3Answers, StatusCheck) {
  struct Case {
    long status;
    std::string body, error;
  } cases[] = {
      {404, "<Error><Code>NoSuchBucket</Code><Message>no such bucket</Message></Error>",
       "listing b: 404 NoSuchBucket no such bucket"},
      {403, "", "listing b: 403"},
      {500, "\xff\xfe<Code>X</Code>", "listing b: 500"},
      {204, "", ""},
  };
  for (const auto& c : cases) {
    S3Answer a;
    a.status = c.status;
    a.body = c.body;
    auto r = check_response(std::move(a), "listing b");
    if (c.error.empty()) EXPECT_TRUE(r);
    else EXPECT_EQ(r.error(), c.error);
  }
}

TEST(S3Public, OnlyAnUnconditionalPublicReadOfEveryObjectCounts) {
  auto st = [](std::string body) { return R"({"Version":"2012-10-17","Statement":)" + body + "}"; };
  const std::string read_all =
      R"({"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::b/*"})";
  struct Case {
    std::string policy;
    bool readable;
    bool hint;
  } cases[] = {
      {st(read_all), true, false},
      {st("[" + read_all + "]"), true, false},
      {st(R"([{"Effect":"Allow","Principal":{"AWS":["123456789012","*"]},"Action":["s3:ListBucket","s3:*"],"Resource":["arn:aws:s3:::b","arn:aws:s3:::b/*"]}])"), true, false},
      {st(R"({"Effect":"Allow","Principal":"*","Action":"*","Resource":"*"})"), true, false},
      {st(R"({"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::b/*","Condition":{}})"), false, true},
      {st("[" + read_all + R"(,{"Effect":"Deny","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::b/secret/*"}])"), false, true},
      {st(R"({"Effect":"Allow","Principal":{"AWS":"123456789012"},"Action":"s3:GetObject","Resource":"arn:aws:s3:::b/*"})"), false, false},
      {st(R"({"Effect":"Allow","Principal":"*","Action":"s3:ListBucket","Resource":"arn:aws:s3:::b"})"), false, true},
      {st(R"({"Effect":"Allow","Principal":"*","Action":"S3:getobject","Resource":"arn:aws:s3:::b/*"})"), false, true},
      {st(R"({"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::other/*"})"), false, true},
      {st(R"({"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::b/public/*"})"), false, true},
      {st(R"({"Effect":"allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::b/*"})"), false, false},
      {"not json", false, false},
      {"[1]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    const auto f = policy_lets_anyone_read(c.policy, "b");
    EXPECT_EQ(f.readable, c.readable);
    EXPECT_EQ(!f.hint.empty(), c.hint) << f.hint;
  }
  EXPECT_TRUE(acl_grants_all_users(
      "<Grant><Grantee><URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></Grant>"));
  EXPECT_FALSE(acl_grants_all_users("<Grant><Grantee><ID>owner</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>"));
}

// ---- against a scripted endpoint ------------------------------------------------------------

using s3_test::StubAnswer;
using s3_test::StubRequest;
using s3_test::StubServer;

std::string url_of(const StubServer& s, const std::string& path = "") {
  return "s3://k:s@127.0.0.1:" + std::to_string(s.port()) + path + "?tls=0";
}

std::string query_value(const std::string& query, const std::string& name) {
  for (std::size_t at = 0; at <= query.size();) {
    auto amp = query.find('&', at);
    const std::string item = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (item.starts_with(name + "=")) return item.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return "";
}

// A key goes out as it is named, escaped once: dot segments are bytes of the name, not
// steps in a path, so the request reaches the object its signature was made for.
TEST(S3Requests, KeysReachTheEndpointAsNamed) {
  StubServer stub([](const StubRequest&) -> StubAnswer { return {200, {}, ""}; });
  S3Client client(*parse_s3_url(url_of(stub)));
  const std::pair<std::string, std::string> cases[] = {
      {"dot/./x", "/b/dot/./x"},
      {"up/../y", "/b/up/../y"},
      {"./lead", "/b/./lead"},
      {"a b+c%", "/b/a%20b%2Bc%25"},
      {"\xc3\xbc/\xe2\x98\x83", "/b/%C3%BC/%E2%98%83"},
  };
  for (const auto& [key, path] : cases) ASSERT_TRUE(client.send("GET", std::string("b"), key, {})) << key;
  const auto seen = stub.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].path, cases[i].second) << cases[i].first;
}

TEST(S3Inspect, BucketsWithTheirVersionsAndPublicAccess) {
  const std::string all_users = "http://acs.amazonaws.com/groups/global/AllUsers";
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    const std::string b = r.path.substr(1, r.path.find('/', 1) - 1);
    if (r.path == "/") return {200, {}, "<ListAllMyBucketsResult><Owner><DisplayName>me</DisplayName></Owner><Buckets>"
                                        "<Bucket><Name>pub</Name></Bucket><Bucket><Name>priv</Name></Bucket>"
                                        "<Bucket><Name>refused</Name></Bucket><Bucket><Name>aclpub</Name></Bucket>"
                                        "</Buckets></ListAllMyBucketsResult>"};
    if (r.query == "versioning=")
      return {200, {}, b == "pub" ? "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>"
                                  : "<VersioningConfiguration/>"};
    if (b == "refused") return {403, {}, "<Error><Code>AccessDenied</Code></Error>"};
    if (r.query.starts_with("list-type=2") && b == "only") return {200, {}, "<ListBucketResult/>"};
    if (r.query.starts_with("list-type=2")) return {404, {}, "<Error><Code>NoSuchBucket</Code></Error>"};
    if (r.query == "acl=")
      return {200, {}, b == "aclpub" ? "<Grant><Grantee><URI>" + all_users + "</URI></Grantee><Permission>READ</Permission></Grant>"
                                     : "<AccessControlPolicy/>"};
    if (r.query == "policy=" && b == "pub")
      return {200, {}, R"({"Statement":{"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::pub/*"}})"};
    return {404, {}, "<Error><Code>NoSuchBucketPolicy</Code></Error>"};
  });
  S3Client client(*parse_s3_url(url_of(stub)));
  auto schema = inspect_s3(client);
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ(schema->version, "S3 at 127.0.0.1");
  ASSERT_EQ(schema->tables.size(), 4u);
  std::vector<std::string> issues;
  for (const Issue& i : schema->issues) issues.push_back(i.object + ": " + i.message);
  EXPECT_EQ(issues, (std::vector<std::string>{
                        "objects: objects are copied with their content type and user metadata; lifecycle rules, "
                        "tags, per-object ACLs and the details of bucket policies are not",
                        "cutover: S3 cannot refuse writes: stop the application's writes before the cutover",
                        "pub: keeps versions: each object's history is copied, as many versions as Tarvik keeps; an "
                        "object whose latest version is a delete marker is not copied",
                        "pub: is readable by anyone: it will be public in Tarvik",
                        "refused: the server does not say whether it is public: it will be private in Tarvik",
                        "aclpub: its access-control list grants something to all users, but its policy does not let "
                        "anyone read every object: it will be private in Tarvik",
                    }));
  // A named bucket is taken as it is, unasked.
  S3Client named(*parse_s3_url(url_of(stub, "/only")));
  const auto before = stub.requests().size();
  auto one = inspect_s3(named);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->tables.size(), 1u);
  EXPECT_EQ(one->tables[0].name, "only");
  EXPECT_NE(stub.lines()[before], "GET /");

  // A named bucket the source cannot list, or a source not reached, fails the inspection.
  S3Client missing(*parse_s3_url(url_of(stub, "/gone")));
  auto absent = inspect_s3(missing);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("NoSuchBucket"), std::string::npos) << absent.error();
  for (const char* url : {"s3://k:s@127.0.0.1:1?tls=0", "s3://k:s@127.0.0.1:1/named?tls=0"}) {
    S3Client nowhere(*parse_s3_url(url));
    auto failed = inspect_s3(nowhere);
    ASSERT_FALSE(failed) << url;
    EXPECT_TRUE(failed.error().starts_with("GET http://127.0.0.1:1/")) << failed.error();
  }
}

class LocalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("tarvik-s3-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = objects::ObjectStore::open(dir / "objects.tarvik", dir / "blobs", 2);
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
    ASSERT_TRUE(store->create_bucket(own_caller(), "local", false));
  }
  void TearDown() override {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  objects::ObjectInfo put(const std::string& key, const std::string& bytes,
                          std::map<std::string, std::string> meta = {}, const std::string& type = "text/plain") {
    auto w = objects::BlobWriter::create(*store);
    EXPECT_TRUE(w->write(bytes));
    auto blob = std::move(*w).finish();
    auto info = store->put_object(own_caller(), "local", key, std::move(*blob), type, meta);
    EXPECT_TRUE(info);
    return *info;
  }
  std::filesystem::path dir;
  std::shared_ptr<objects::ObjectStore> store;
};

std::string md5_hex(const std::string& bytes);

TEST_F(LocalStore, VersionedCopyKeepsTheNewestHistoryAcrossPages) {
  // a: v3 (latest), v2, v1; b: b2 (latest) on page one, b1 on page two; c: deleted.
  std::map<std::string, std::string> bodies = {{"a3", "a-three"}, {"a2", "a-two"}, {"a1", "a-one"},
                                               {"b2", "b-two"},   {"b1", "b-one"}, {"c1", "c-one"}};
  auto version = [&](std::string key, std::string id, bool latest) {
    return "<Version><Key>" + key + "</Key><VersionId>" + id + "</VersionId><IsLatest>" + (latest ? "true" : "false") +
           "</IsLatest><ETag>\"" + md5_hex(bodies[id]) + "\"</ETag><Size>" + std::to_string(bodies[id].size()) +
           "</Size></Version>";
  };
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    if (r.query.ends_with("versions=")) {
      if (query_value(r.query, "key-marker").empty())
        return {200, {}, "<IsTruncated>true</IsTruncated><NextKeyMarker>b</NextKeyMarker><NextVersionIdMarker>b2"
                         "</NextVersionIdMarker>" + version("a", "a3", true) + version("a", "a2", false) +
                             version("a", "a1", false) + version("b", "b2", true)};
      EXPECT_EQ(query_value(r.query, "version-id-marker"), "b2");
      return {200, {}, "<IsTruncated>false</IsTruncated>" + version("b", "b1", false) +
                           "<DeleteMarker><Key>c</Key><VersionId>c2</VersionId><IsLatest>true</IsLatest></DeleteMarker>" +
                           version("c", "c1", false)};
    }
    if (r.query == "versioning=") return {200, {}, "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>"};
    if (r.query.starts_with("list-type=2"))
      return {200, {}, "<Contents><Key>a</Key><ETag>\"" + md5_hex("a-three") + "\"</ETag><Size>7</Size></Contents>"
                       "<Contents><Key>b</Key><ETag>\"" + md5_hex("b-two") + "\"</ETag><Size>5</Size></Contents>"};
    const std::string id = query_value(r.query, "versionId");
    if (r.method == "GET" && bodies.count(id)) return {200, {{"x-amz-meta-v", id}}, bodies[id]};
    return {404, {}, ""};
  });
  put("c", "stale");
  SharedJob job(Job::create("j", "db", url_of(stub, "/src"), false, "", {}));
  job.job.tables.push_back({"src", "local", 0, 0, std::nullopt, false, std::nullopt});
  S3Client client(*parse_s3_url(url_of(stub, "/src")));
  auto copied = copy_versioned_bucket(job, [](const Job&) {}, client, *store, job.job.tables[0], "");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, CopyEnd::Finished);

  auto a = store->get_object(own_caller(), "local", "a", std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->etag, md5_hex("a-three"));
  EXPECT_EQ(a->metadata.at("v"), "a3");
  ASSERT_EQ(a->previous.size(), 1u);  // the store keeps two versions
  EXPECT_EQ(store->get_object(own_caller(), "local", "a", a->previous[0])->etag, md5_hex("a-two"));
  auto b = store->get_object(own_caller(), "local", "b", std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->etag, md5_hex("b-two"));
  ASSERT_EQ(b->previous.size(), 1u);
  EXPECT_FALSE(store->get_object(own_caller(), "local", "c", std::nullopt));
  // b is read once: after the page its versions end on.
  int b_reads = 0;
  for (const auto& line : stub.lines()) b_reads += line.find("versionId=b2") != std::string::npos;
  EXPECT_EQ(b_reads, 1);
  const Job after = snapshot_job(job);
  EXPECT_TRUE(after.tables[0].done);
  EXPECT_EQ(after.tables[0].rowsCopied, 3);
  EXPECT_EQ(after.tables[0].lastKey->front().as_string(), "c");

  // The histories match over the kept versions; a local write shows in both comparisons.
  auto v = verify_s3({{"src", "local"}}, client, *store);
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(v->ok) << (v->tables[0].examples.empty() ? "" : v->tables[0].examples[0]);
  put("a", "a-four");
  v = verify_s3({{"src", "local"}}, client, *store);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tables[0].examples, (std::vector<std::string>{"a differs in size", "a: 2 versions at the source, 2 in Tarvik"}));
}

TEST_F(LocalStore, ACopyChecksTheBytesAgainstTheListing) {
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    if (r.path == "/src/short") return {200, {}, "abc"};
    if (r.path == "/src/same") return {200, {}, "xyz"};
    if (r.path == "/src/typed") return {200, {{"content-type", "caf\xc3\xa9"}}, "abc"};
    return {404, {}, ""};
  });
  S3Client client(*parse_s3_url(url_of(stub)));
  struct Case {
    std::string key, etag;
    std::uint64_t size;
    std::string error;
  } cases[] = {
      {"short", md5_hex("abc"), 4, "src/short: read 3 bytes, the listing says 4"},
      {"same", md5_hex("abc"), 3, "src/same: the bytes read do not match the source's ETag"},
      {"same", "", 3, "src/same: the bytes read do not match the source's ETag"},
      {"same", "ABCDEF-2", 3, ""},
      {"short", "", 3, ""},
  };
  cases[4].etag = md5_hex("abc");
  for (auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.etag);
    auto r = copy_s3_object(client, *store, "src", "local", {c.key, c.etag, "", c.size}, std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
    }
  }
  EXPECT_EQ(store->get_object(own_caller(), "local", "same", std::nullopt)->etag, "abcdef-2");
  EXPECT_FALSE(store->get_object(own_caller(), "local", "missing", std::nullopt));
  ASSERT_TRUE(copy_s3_object(client, *store, "src", "local", {"typed", md5_hex("abc"), "", 3}, std::nullopt));
  EXPECT_EQ(store->get_object(own_caller(), "local", "typed", std::nullopt)->content_type, "application/octet-stream");
}

TEST_F(LocalStore, AFailedMultipartWriteIsAbortedAtTheSource) {
  const std::string big(kS3PartSize + 1, 'x');
  const objects::ObjectInfo object = put("big", big, {{"b", "2"}, {"a", "1"}});
  struct Case {
    std::string start_body;
    int part2;
    std::string error;
    bool aborted;
  } cases[] = {
      {"<UploadId>u1</UploadId>", 500, "writing part 2: 500 InternalError", true},
      {"<InitiateMultipartUploadResult/>", 200, "no UploadId", false},
      {"<UploadId>u1</UploadId>", 200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start_body + " " + std::to_string(c.part2));
    std::vector<std::uint64_t> parts;
    std::string completion;
    StubServer stub([&](const StubRequest& r) -> StubAnswer {
      if (r.method == "POST" && r.query == "uploads=") return {200, {}, c.start_body};
      if (r.method == "PUT" && r.query.starts_with("partNumber=")) {
        parts.push_back(r.body.size());
        if (r.query.starts_with("partNumber=2")) return {c.part2, {{"etag", "\"p2\""}}, "<Code>InternalError</Code>"};
        return {200, {{"etag", "\"p1\""}}, ""};
      }
      if (r.method == "POST" && r.query == "uploadId=u1") {
        completion = r.body;
        return {200, {}, ""};
      }
      if (r.method == "DELETE") return {204, {}, ""};
      return {400, {}, ""};
    });
    S3Client client(*parse_s3_url(url_of(stub)));
    auto r = client.put_object("dst", "big", *store, object);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(parts, (std::vector<std::uint64_t>{kS3PartSize, 1}));
      EXPECT_EQ(completion, "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"p1\"</ETag></Part>"
                            "<Part><PartNumber>2</PartNumber><ETag>\"p2\"</ETag></Part></CompleteMultipartUpload>");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    const auto lines = stub.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DELETE /dst/big?uploadId=u1"), c.aborted ? 1 : 0);
    // The start carries the object's type and metadata, signed.
    const auto start = stub.requests().front();
    EXPECT_EQ(start.headers.at("x-amz-meta-a"), "1");
    EXPECT_NE(start.headers.at("authorization").find("SignedHeaders=content-type;host;x-amz-content-sha256;"
                                                      "x-amz-date;x-amz-meta-a;x-amz-meta-b,"),
              std::string::npos);
  }
}

std::string contents(const std::string& key, const std::string& etag, std::size_t size) {
  return "<Contents><Key>" + key + "</Key><ETag>&quot;" + etag + "&quot;</ETag><Size>" + std::to_string(size) +
         "</Size></Contents>";
}

TEST_F(LocalStore, AWriteBackSendsItsSignedHeadersEvenWhenEmpty) {
  const auto object = put("k", "bytes", {{"note", ""}}, "");
  StubServer stub([](const StubRequest&) -> StubAnswer { return {200, {}, ""}; });
  S3Client client(*parse_s3_url(url_of(stub)));
  ASSERT_TRUE(client.put_object("dst", "k", *store, object));
  const auto r = stub.requests().at(0);
  EXPECT_EQ(r.method + " " + r.path + " " + r.body, "PUT /dst/k bytes");
  ASSERT_TRUE(r.headers.count("content-type"));
  EXPECT_EQ(r.headers.at("content-type"), "");
  ASSERT_TRUE(r.headers.count("x-amz-meta-note"));
  EXPECT_NE(r.headers.at("authorization").find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;"
                                               "x-amz-meta-note,"),
            std::string::npos);
}

TEST_F(LocalStore, ARestartedCopyResumesAfterItsLastRecordedKeyAndCutsOver) {
  put("a", "a");
  put("b", "b");
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    if (r.query.starts_with("list-type=2")) {
      std::string page = "<IsTruncated>false</IsTruncated>";
      if (query_value(r.query, "start-after").empty())
        page += contents("a", md5_hex("a"), 1) + contents("b", md5_hex("b"), 1);
      return {200, {}, page + contents("c", md5_hex("c"), 1)};
    }
    if (r.path == "/src/c") return {200, {}, "c"};
    return {404, {}, ""};
  });
  Job j = Job::create("j", "db", url_of(stub, "/src"), false, "", {});
  j.phase = Phase::Copying;
  j.tables.push_back({"src", "local", 0, 2, std::vector<JsonValue>{JsonValue("b")}, false, std::nullopt});
  SharedJob job(std::move(j));
  // Asked before the run: taken once the copy and its catch-up pass are over.
  job.fence = false;
  job.cutover = true;
  run_s3_migration(job, *store, url_of(stub, "/src"), [](const Job&) {});
  const Job after = snapshot_job(job);
  ASSERT_EQ(after.phase, Phase::CutOver) << after.error.value_or("");
  EXPECT_EQ(after.tables[0].rowsCopied, 3);
  EXPECT_TRUE(after.tables[0].done);
  ASSERT_TRUE(after.verification);
  EXPECT_TRUE(after.verification->ok);
  EXPECT_EQ(after.cutover->fence, "not fenced: the operator stopped the application's writes");
  EXPECT_EQ(after.log.back().substr(after.log.back().find(' ') + 1),
            "cut over: every object matches; point the application at Tarvik");
  const auto lines = stub.lines();
  EXPECT_EQ(lines.at(0).find("GET /src/?"), 0u);  // the named bucket is not looked up in a bucket list
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /src/?list-type=2&max-keys=1000&start-after=b"), lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /src/c"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /src/a"), 0);
}

TEST_F(LocalStore, ObjectsRemovedOrRewrittenAfterTheirListingAreLeftToTheNextPass) {
  // The application works on the bucket while it is copied: "gone" is removed and "moved"
  // written again after the copy's listing named them, "late" removed after the catch-up
  // pass listed it. Neither stops the job; the later listings carry what holds.
  int listings = 0;
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    if (r.query.starts_with("list-type=2")) {
      ++listings;
      std::string page = "<IsTruncated>false</IsTruncated>";
      // The first listing is the inspection's, the second the copy's.
      if (listings <= 2) return {200, {}, page + contents("gone", md5_hex("gone"), 4) +
                                              contents("kept", md5_hex("kept"), 4) +
                                              contents("moved", md5_hex("old!"), 4)};
      page += contents("kept", md5_hex("kept"), 4);
      if (listings == 3) page += contents("late", md5_hex("late"), 4);
      return {200, {}, page + contents("moved", md5_hex("moved!"), 6)};
    }
    if (r.path == "/src/kept") return {200, {}, "kept"};
    if (r.path == "/src/moved") return {200, {}, "moved!"};
    if (r.path == "/src/broken") return {500, {}, ""};
    return {404, {}, ""};
  });
  SharedJob job(Job::create("j", "db", url_of(stub, "/src"), false, "", {}));
  job.fence = false;
  job.cutover = true;
  run_s3_migration(job, *store, url_of(stub, "/src"), [](const Job&) {});
  const Job after = snapshot_job(job);
  ASSERT_EQ(after.phase, Phase::CutOver) << after.error.value_or("");
  ASSERT_TRUE(after.verification);
  EXPECT_TRUE(after.verification->ok);
  EXPECT_EQ(after.verification->tables.at(0).sourceRows, 2);
  EXPECT_FALSE(store->get_object(own_caller(), "src", "gone", std::nullopt));
  EXPECT_FALSE(store->get_object(own_caller(), "src", "late", std::nullopt));
  EXPECT_EQ(store->get_object(own_caller(), "src", "moved", std::nullopt)->etag, md5_hex("moved!"));

  // A read the source refuses for another reason still fails.
  S3Client client(*parse_s3_url(url_of(stub)));
  auto refused = copy_listed_object(client, *store, "src", "local", {"broken", md5_hex("x"), "", 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("reading src/broken: 500"), 0u) << refused.error();
}

TEST_F(LocalStore, AFollowingJobListsAgainASourceThatFailedAPass) {
  // Listings: the inspection's, the copy's, the catch-up pass's, then the follow passes, 30 s
  // apart: the first of them is refused (the source restarts), the next one finds "b".
  std::atomic<int> listings = 0;
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    if (r.query.starts_with("list-type=2")) {
      const int n = ++listings;
      if (n == 4) return {503, {}, "<Error><Code>SlowDown</Code><Message>restarting</Message></Error>"};
      std::string page = "<IsTruncated>false</IsTruncated>" + contents("a", md5_hex("a"), 1);
      return {200, {}, n >= 5 ? page + contents("b", md5_hex("b"), 1) : page};
    }
    if (r.path == "/src/a") return {200, {}, "a"};
    if (r.path == "/src/b") return {200, {}, "b"};
    return {404, {}, ""};
  });
  SharedJob job(Job::create("j", "db", url_of(stub, "/src"), true, "", {}));
  std::thread run([&] { run_s3_migration(job, *store, url_of(stub, "/src"), [](const Job&) {}); });
  for (int i = 0; i < 900 && listings < 5 && snapshot_job(job).phase != Phase::Failed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 50 && !store->get_object(own_caller(), "src", "b", std::nullopt); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Job after = snapshot_job(job);
  job.cancel = true;
  run.join();
  EXPECT_EQ(after.phase, Phase::Following) << after.error.value_or("");
  EXPECT_TRUE(store->get_object(own_caller(), "src", "b", std::nullopt));
  EXPECT_TRUE(std::ranges::any_of(after.log, [](const std::string& l) {
    return l.find("lost the source while following (listing src: 503 SlowDown restarting); trying again") !=
           std::string::npos;
  })) << after.log.back();
}

TEST_F(LocalStore, VerificationCountsEveryDifferenceAndKeepsTen) {
  const auto same = put("same", "12345");
  put("case", "abc");
  put("size", "abc");
  put("multi", "whole bytes");
  put("multibad", "whole bytes");
  put("zextra", "only here");
  std::string upper = md5_hex("abc");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string listing = "<IsTruncated>false</IsTruncated>" + contents("case", upper, 3);
  for (int i = 0; i < 11; ++i) listing += contents("gone" + std::to_string(i), "e", 1);
  listing += contents("multi", "abcd-2", 11) + contents("multibad", "abcd-2", 11) + contents("same", same.etag, 5) +
             contents("size", md5_hex("abc"), 4);
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    if (r.query.starts_with("list-type=2")) return {200, {}, listing};
    if (r.path == "/src/multi") return {200, {}, "whole bytes"};
    if (r.path == "/src/multibad") return {200, {}, "whole byteZ"};
    return {404, {}, ""};  // no versioning answer: histories are not compared
  });
  S3Client client(*parse_s3_url(url_of(stub)));
  auto v = verify_s3({{"src", "local"}}, client, *store);
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->ok);
  ASSERT_EQ(v->tables.size(), 1u);
  const TableCheck& t = v->tables[0];
  EXPECT_EQ(t.sourceRows, 16);
  EXPECT_EQ(t.compared, 16);
  EXPECT_EQ(t.targetRows, 6);
  EXPECT_EQ(t.mismatched, 14);  // 11 missing, multibad, size, zextra
  ASSERT_EQ(t.examples.size(), 10u);
  EXPECT_EQ(t.examples[0], "gone0 is missing");
  EXPECT_EQ(t.examples[9], "gone9 is missing");
  EXPECT_TRUE(verify_s3({}, client, *store)->ok);
}

TEST_F(LocalStore, SyncPassCopiesChangesAndRemovesWhatTheSourceDropped) {
  const auto kept = put("kept", "kept");
  put("dropped", "dropped");
  put("changed", "old");
  std::string upper = kept.etag;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string listing = "<IsTruncated>false</IsTruncated>" + contents("added", md5_hex("added"), 5) +
                              contents("changed", md5_hex("new!"), 4) + contents("kept", upper, 4);
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    if (r.query.starts_with("list-type=2")) return {200, {}, listing};
    if (r.path == "/src/added") return {200, {}, "added"};
    if (r.path == "/src/changed") return {200, {}, "new!"};
    return {404, {}, ""};
  });
  S3Client client(*parse_s3_url(url_of(stub)));
  SharedJob job(Job::create("j", "db", url_of(stub), true, "", {}));
  auto counts = sync_s3_buckets({{"src", "local"}}, client, *store, job);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->written, 2u);
  EXPECT_EQ(counts->removed, 1u);
  EXPECT_FALSE(store->get_object(own_caller(), "local", "dropped", std::nullopt));
  EXPECT_EQ(store->get_object(own_caller(), "local", "changed", std::nullopt)->etag, md5_hex("new!"));
  // "kept" differs only in the case of its ETag: not read again.
  for (const auto& line : stub.lines()) EXPECT_EQ(line.find("/src/kept"), std::string::npos) << line;
  auto again = sync_s3_buckets({{"src", "local"}}, client, *store, job);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->written + again->removed, 0u);
}

TEST_F(LocalStore, ACancelDuringASyncPassEndsTheJobCancelled) {
  std::shared_ptr<SharedJob> job;
  int listings = 0;
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    if (r.query.starts_with("list-type=2")) {
      // The second listing is the catch-up pass after the copy: the operator cancels then.
      if (++listings == 2) job->cancel = true;
      return {200, {}, "<IsTruncated>false</IsTruncated>" + contents("k", md5_hex("v"), 1)};
    }
    if (r.path == "/src/k") return {200, {}, "v"};
    return {404, {}, ""};
  });
  job = std::make_shared<SharedJob>(Job::create("j", "db", url_of(stub, "/src"), true, "", {}));
  std::vector<std::string> saved_phases;
  run_s3_migration(*job, *store, url_of(stub, "/src"), [&](const Job& j) {
    saved_phases.emplace_back(phase_display_name(j.phase));
  });
  const Job after = snapshot_job(*job);
  EXPECT_EQ(after.phase, Phase::Cancelled) << (after.error ? *after.error : "");
  EXPECT_FALSE(after.error);
  EXPECT_FALSE(job->running);
  EXPECT_TRUE(store->get_object(own_caller(), "src", "k", std::nullopt));
  EXPECT_EQ(saved_phases.back(), "Cancelled");
}

}  // namespace
}  // namespace tarvik::migrate

#include <openssl/evp.h>

namespace tarvik::migrate {
namespace {
std::string md5_hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}
}  // namespace
}  // namespace tarvik::migrate
