// S3 migrations between two real servers: one serves its object store over its S3 front as
// the source, the other runs the job into its own store: inspection, copy with metadata and
// multipart objects, follow, fenced and unfenced cut-over, rollback by write-back, cancel.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include <sys/wait.h>

#include "migrate_support.hpp"

namespace {

using namespace migrate_test;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A status of -1 means that the command could not be started or did not exit normally, for
// instance because a signal ended it.
struct Shell {
  int status = -1;
  std::string out;
};

Shell shell(const std::string& command) {
  Shell r;
  // Standard error is folded into the output so that a failed check can print it. A command that
  // redirects its own output, such as the head call below, sends its errors to that file as well.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  // The pipe is read to its end first, because pclose waits for the command and one blocked on a
  // full pipe would not finish.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Both servers are shared by the tests of this suite, and what one test writes stays for the next.
// The tests keep apart by bucket names and by the prefixes m- and c-.
class S3Migration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source = new Server({}, {{"TARVIK_NO_HARDEN", "1"}});
    // Without a source the target stays null. SetUp checks the source first and stops there, so
    // the null pointer is not followed.
    if (!source->started()) return;
    const auto made = http_request(source->port(), "POST", "/v1/databases", R"({"name":"media"})",
                                   {{"authorization", "Bearer " + source->admin_key()}});
    media_key = string_member(made.body, "key");
    key_id = string_member(made.body, "accessKeyId");
    secret = string_member(made.body, "secretAccessKey");
    target = new MigrationServer();
  }
  static void TearDownTestSuite() {
    delete target;
    delete source;
    target = nullptr;
    source = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(source->started()) << source->output();
    // An empty id means that creating the database media failed, which SetUpTestSuite does not
    // check itself.
    ASSERT_FALSE(key_id.empty());
    ASSERT_TRUE(target->server->started()) << target->server->output();
  }
  // An empty path leaves the choice of buckets open, and the job takes all of them; "/quiet" names
  // a single one. The path option is the same /s3 that the aws helper puts in its endpoint.
  static std::string url(const std::string& path = "") {
    return "s3://" + key_id + ":" + secret + "@127.0.0.1:" + std::to_string(source->port()) + path +
           "?tls=0&path=/s3&region=tarvik";
  }
  static HttpResponse at_source(const std::string& method, const std::string& target_path, const std::string& body = {},
                                Headers headers = {}) {
    return bearer_request(source->port(), method, target_path, media_key, body, std::move(headers));
  }
  // The counterpart of at_source: the same kind of call, but to the target server with the key of
  // database shop.
  static HttpResponse here(const std::string& method, const std::string& target_path, const std::string& body = {},
                           Headers headers = {}) {
    return bearer_request(target->server->port(), method, target_path, target->shop_key, body, std::move(headers));
  }
  // The aws CLI against the source, for multipart uploads (skipped when it is not installed).
  static Shell aws(const TempDir& home, const std::string& args) {
    // The stream is a temporary, closed at the end of this statement, so the settings are in the
    // file before the CLI reads it.
    std::ofstream(home.path() / "config") << "[default]\nregion = tarvik\ns3 =\n  addressing_style = path\n"
                                             "  multipart_threshold = 5MB\n  multipart_chunksize = 5MB\n";
    // The private HOME and config, the empty credentials file and the disabled metadata lookup
    // keep the machine's own AWS settings out of the upload.
    return shell("HOME=" + home.path().string() + " AWS_CONFIG_FILE=" + (home.path() / "config").string() +
                 " AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true AWS_ACCESS_KEY_ID=" + key_id +
                 " AWS_SECRET_ACCESS_KEY=" + secret + " /usr/bin/aws --endpoint-url http://127.0.0.1:" +
                 std::to_string(source->port()) + "/s3 " + args);
  }
  // The default of 600 tenths polls for about a minute. Running out of time records a failure but
  // still returns the last answer, so the caller goes on and its own checks print what they saw.
  static JsonValue wait_until(const std::string& id, const std::function<bool(const JsonValue&)>& done,
                              int tenths = 600) {
    JsonValue last;
    for (int i = 0; i < tenths; ++i) {
      last = target->job(id);
      if (done(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job " << id << " never got there; last: " << last.dump();
    return last;
  }
  static bool log_has(const JsonValue& job, const std::string& line) {
    return text_at(job, {"migration", "log"}).find(line) != std::string::npos;
  }

  static Server* source;
  static MigrationServer* target;
  static std::string media_key, key_id, secret;
};
Server* S3Migration::source = nullptr;
MigrationServer* S3Migration::target = nullptr;
std::string S3Migration::media_key, S3Migration::key_id, S3Migration::secret;

TEST_F(S3Migration, InspectCopyFollowCutOverAndRollBack) {
  ASSERT_EQ(at_source("POST", "/v1/buckets", R"({"name":"photos"})").status, 201);
  ASSERT_EQ(at_source("POST", "/v1/buckets", R"({"name":"docs.v1"})").status, 201);
  ASSERT_EQ(at_source("PUT", "/v1/objects/photos/a.txt", "first", {{"content-type", "text/plain"}, {"x-amz-meta-color", "red"}}).status, 201);
  // The key is "dir/b c+d.bin". A space and a plus sign are easily confused when a key is encoded
  // into a URL, and the slash must stay part of the name.
  ASSERT_EQ(at_source("PUT", "/v1/objects/photos/dir/b%20c%2Bd.bin", std::string(3000, 'b')).status, 201);
  ASSERT_EQ(at_source("PUT", "/v1/objects/photos/gone.txt", "soon gone").status, 201);
  ASSERT_EQ(at_source("PUT", "/v1/objects/docs.v1/readme", "docs").status, 201);
  TempDir home;
  const bool have_aws = std::filesystem::exists("/usr/bin/aws");
  if (have_aws) {
    // 12000000 bytes in parts of 5 MB (5242880 bytes) make two full parts and a rest of 1514240,
    // three in all.
    ASSERT_EQ(shell("head -c 12000000 /dev/urandom > " + (home.path() / "big.bin").string()).status, 0);
    const auto up = aws(home, "s3 cp --no-progress " + (home.path() / "big.bin").string() + " s3://photos/big.bin");
    ASSERT_EQ(up.status, 0) << up.out;
  }

  const auto inspected = target->admin_call("POST", "/v1/db/shop/migrations/inspect",
                                            R"({"source":")" + url() + R"("})");
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  const JsonValue report = parse(inspected.body);
  EXPECT_EQ(text_at(report, {"report", "kind"}), "s3");
  EXPECT_EQ(text_at(report, {"report", "version"}), "S3 at 127.0.0.1");
  const std::string issues = text_at(report, {"report", "issues"});
  EXPECT_NE(issues.find(R"("object":"photos")"), std::string::npos) << issues;
  // The source's front serves no policy or ACL: the buckets stay private, with a note.
  EXPECT_NE(issues.find("the server does not say whether it is public: it will be private in Tarvik"),
            std::string::npos)
      << issues;
  // Each bucket is reported as a table, here photos and docs.v1. This count, and the "2 buckets"
  // in the log below, hold only while the source has no other bucket, so this test has to run
  // before the one that creates quiet.
  EXPECT_EQ(report.find("report")->find("tables")->as_array().size(), 2u);
  EXPECT_EQ(inspected.body.find(secret), std::string::npos);

  const std::string id = target->start(R"({"source":")" + url() + R"(","follow":true,"prefix":"m-"})");
  ASSERT_FALSE(id.empty());
  // "failed" is waited for too, so that a broken job ends the wait at once and the next check
  // prints it.
  JsonValue job = target->wait_phase(id, {"following", "failed"});
  ASSERT_EQ(text_at(job, {"migration", "phase"}), "following") << job.dump();
  EXPECT_TRUE(log_has(job, "inspected S3 at 127.0.0.1: 2 buckets"));
  // a.txt, the key under dir/ and gone.txt make 3; big.bin is the fourth when the CLI is there.
  EXPECT_TRUE(log_has(job, "photos: " + std::string(have_aws ? "4" : "3") + " objects copied"));
  EXPECT_TRUE(log_has(job, "copied; listing again every 30 seconds"));
  EXPECT_EQ(text_at(job, {"migration", "source"}).find(secret), std::string::npos);

  // The prefix goes before the bucket name and leaves the key alone: photos/a.txt arrives as
  // m-photos/a.txt.
  auto info = here("GET", "/v1/objects/m-photos/a.txt?info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_NE(info.body.find(R"("contentType":"text/plain")"), std::string::npos) << info.body;
  EXPECT_NE(info.body.find(R"("metadata":{"color":"red"})"), std::string::npos) << info.body;
  EXPECT_EQ(here("GET", "/v1/objects/m-photos/dir/b%20c%2Bd.bin").body, std::string(3000, 'b'));
  EXPECT_EQ(here("GET", "/v1/objects/m-docs.v1/readme").body, "docs");
  if (have_aws) {
    const auto big = here("GET", "/v1/objects/m-photos/big.bin?info");
    EXPECT_NE(big.body.find(R"(-3")"), std::string::npos) << big.body;  // the multipart ETag is kept
    EXPECT_NE(big.body.find(R"("size":12000000)"), std::string::npos) << big.body;
  }

  // Changes at the source arrive with the next listing, 30 seconds after the last one.
  ASSERT_EQ(at_source("PUT", "/v1/objects/photos/new.txt", "new").status, 201);
  ASSERT_EQ(at_source("DELETE", "/v1/objects/photos/gone.txt").status, 200);
  // The two changes are the new object and the deletion. 500 tenths allow 50 seconds, enough to
  // outlast the 30 between listings.
  job = wait_until(id, [](const JsonValue& j) { return text_at(j, {"migration", "changesApplied"}) == "2"; }, 500);
  EXPECT_EQ(here("GET", "/v1/objects/m-photos/new.txt").body, "new");
  EXPECT_EQ(here("GET", "/v1/objects/m-photos/gone.txt").status, 404);

  // A fenced cut-over is refused (S3 cannot refuse writes) and the job goes on following.
  ASSERT_EQ(at_source("PUT", "/v1/objects/photos/a.txt", "second").status, 201);
  // The request itself is answered with 200. The refusal comes afterwards from the running job, so
  // it has to be looked for in the log.
  ASSERT_EQ(target->admin_call("POST", "/v1/db/shop/migrations/" + id + "/cutover", R"({"fence":true})").status, 200);
  job = wait_until(id, [](const JsonValue& j) { return log_has(j, "cutover refused: S3 cannot refuse writes"); });
  EXPECT_EQ(text_at(job, {"migration", "phase"}), "following");
  const auto cut = target->admin_call("POST", "/v1/db/shop/migrations/" + id + "/cutover", R"({"fence":false})");
  ASSERT_EQ(cut.status, 200) << cut.body;
  job = target->wait_phase(id, {"cutOver", "failed"});
  ASSERT_EQ(text_at(job, {"migration", "phase"}), "cutOver") << job.dump();
  EXPECT_EQ(text_at(job, {"migration", "verification", "ok"}), "true") << job.dump();
  EXPECT_TRUE(log_has(job, "cut over: every object matches; point the application at Tarvik"));
  EXPECT_EQ(text_at(job, {"migration", "cutover", "fence"}), "not fenced: the operator stopped the application's writes");
  EXPECT_EQ(here("GET", "/v1/objects/m-photos/a.txt").body, "second");  // the last pass took it

  // After the cut-over the application writes here; a rollback sends that back.
  ASSERT_EQ(here("PUT", "/v1/objects/m-photos/a.txt", "third", {{"content-type", "text/x-third"}, {"x-amz-meta-shade", "dark"}}).status, 201);
  ASSERT_EQ(here("PUT", "/v1/objects/m-docs.v1/added", "added here").status, 201);
  // new.txt came from the source, so its deletion here has to be carried back as a deletion there.
  ASSERT_EQ(here("DELETE", "/v1/objects/m-photos/new.txt").status, 200);
  // A source bucket removed meanwhile is made again.
  ASSERT_EQ(at_source("DELETE", "/v1/objects/docs.v1/readme").status, 200);
  ASSERT_EQ(at_source("DELETE", "/v1/buckets/docs.v1").status, 200);
  const auto back = target->admin_call("POST", "/v1/db/shop/migrations/" + id + "/rollback");
  ASSERT_EQ(back.status, 200) << back.body;
  // Deletions count as well as writes. readme was not touched here, but it counts because the
  // source no longer has it.
  EXPECT_EQ(text_at(parse(back.body), {"written"}), "4") << back.body;  // a.txt, new.txt, readme, added
  EXPECT_EQ(text_at(parse(back.body), {"migration", "phase"}), "rolledBack");
  EXPECT_EQ(at_source("GET", "/v1/objects/photos/a.txt").body, "third");
  // The content type and metadata must go back with the body: text/plain and color are replaced,
  // not merged with the new values.
  const auto a_info = at_source("GET", "/v1/objects/photos/a.txt?info");
  EXPECT_NE(a_info.body.find(R"("contentType":"text/x-third")"), std::string::npos) << a_info.body;
  EXPECT_NE(a_info.body.find(R"("metadata":{"shade":"dark"})"), std::string::npos) << a_info.body;
  EXPECT_EQ(at_source("GET", "/v1/objects/photos/new.txt").status, 404);
  EXPECT_EQ(at_source("GET", "/v1/objects/docs.v1/readme").body, "docs");
  EXPECT_EQ(at_source("GET", "/v1/objects/docs.v1/added").body, "added here");
  // A rollback works once. The message spells the phase RolledBack, while the JSON member says
  // rolledBack.
  EXPECT_NE(target->admin_call("POST", "/v1/db/shop/migrations/" + id + "/rollback").body.find(
                "the migration is RolledBack, not cut over"),
            std::string::npos);
}

TEST_F(S3Migration, CancelFailureAndRefusals) {
  ASSERT_EQ(at_source("POST", "/v1/buckets", R"({"name":"quiet"})").status, 201);
  ASSERT_EQ(at_source("PUT", "/v1/objects/quiet/k", "v").status, 201);
  // A bucket the URL names but the source lacks fails on its first listing.
  const std::string missing = target->start(R"({"source":")" + url("/nosuch") + R"("})");
  JsonValue job = target->wait_phase(missing, {"failed"});
  EXPECT_TRUE(text_at(job, {"migration", "error"}).starts_with("listing nosuch: 404 NoSuchBucket")) << job.dump();
  EXPECT_NE(target->admin_call("POST", "/v1/db/shop/migrations/" + missing + "/rollback").body.find(
                "the migration is Failed, not cut over"),
            std::string::npos);

  const std::string id = target->start(R"({"source":")" + url("/quiet") + R"(","follow":true,"prefix":"c-"})");
  target->wait_phase(id, {"following"});
  ASSERT_EQ(target->admin_call("POST", "/v1/db/shop/migrations/" + id + "/cancel").status, 200);
  // The cancel request only asks for the stop; the phase changes once the job has acted on it.
  job = target->wait_phase(id, {"cancelled", "failed"});
  EXPECT_EQ(text_at(job, {"migration", "phase"}), "cancelled") << job.dump();
  // Cancelling ends the following but keeps what was copied.
  EXPECT_EQ(here("GET", "/v1/objects/c-quiet/k").body, "v");

  // A wrong secret is the source's refusal, and the job says so without the secret.
  const std::string bad = "s3://" + key_id + ":wrong@127.0.0.1:" + std::to_string(source->port()) +
                          "/quiet?tls=0&path=/s3";
  const std::string refused = target->start(R"({"source":")" + bad + R"("})");
  job = target->wait_phase(refused, {"failed"});
  EXPECT_NE(text_at(job, {"migration", "error"}).find("403 SignatureDoesNotMatch"), std::string::npos) << job.dump();
  // The whole job is searched, log and source included, so the word used as the secret must not
  // turn up in any other text of the job.
  EXPECT_EQ(job.dump().find("wrong"), std::string::npos);
  // An option that is not known is refused with 400 when the URL is read, before there is a job,
  // unlike the wrong secret, which only the source can detect.
  const auto unknown = target->admin_call("POST", "/v1/db/shop/migrations", R"({"source":"s3://a:b@h?bogus"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("unknown S3 URL option bogus"), std::string::npos) << unknown.body;
}

}  // namespace
