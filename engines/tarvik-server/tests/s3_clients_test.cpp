// The S3 front with unmodified clients (aws CLI, boto3, s3cmd) against the real executable,
// and hand-signed requests for what stock clients do not send.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>

#include <sys/wait.h>

#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;

// The result of one command: its exit code, or -1 when it could not be started or did not exit
// normally, and everything it printed.
struct Shell {
  int status = -1;
  std::string out;
};

// Runs a shell command line; standard error joins standard output.
Shell shell(const std::string& command) {
  Shell r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  // The pipe is read to its end first: a command with more output than the pipe holds would
  // otherwise block and never exit.
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The source folder comes from the build: __FILE__ may be relative to wherever a cached object was compiled.
const std::filesystem::path scripts = std::filesystem::path(TARVIK_SERVER_TEST_DIR) / "s3";

// One server with one database serves the whole suite, as starting a process for each test would
// be slow. Buckets made by one test are still there for the next, so a new test should use bucket
// names of its own.
class S3Clients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Server({}, {{"TARVIK_NO_HARDEN", "1"}});
    // A fatal assertion here would not name a test, so the function just returns; SetUp then fails
    // each test with the server's output.
    if (!server->started()) return;
    auto made = http_request(server->port(), "POST", "/v1/databases", R"({"name":"media"})",
                             {{"authorization", "Bearer " + server->admin_key()}});
    // The answer to the creation carries the S3 key pair that all clients of the suite sign with.
    key_id = string_member(made.body, "accessKeyId");
    secret = string_member(made.body, "secretAccessKey");
    endpoint = "http://127.0.0.1:" + std::to_string(server->port()) + "/s3";
    home = new TempDir();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // CLI reads it. Path addressing keeps the bucket out of the host name, which an IP address
    // needs. The 5MB threshold and chunk size decide the part counts the tests below expect.
    std::ofstream(home->path() / "aws-config") << "[default]\nregion = tarvik\ns3 =\n  addressing_style = path\n"
                                                  "  multipart_threshold = 5MB\n  multipart_chunksize = 5MB\n"
                                                  "  max_concurrent_requests = 10\n";
  }
  // Deleting null does nothing, so this also works when the server never started and `home` was
  // not made.
  static void TearDownTestSuite() {
    delete server;
    delete home;
    server = nullptr;
  }
  // Fatal failures in SetUp skip the test body, so no client runs without a server or with a
  // missing key.
  void SetUp() override {
    ASSERT_TRUE(server->started()) << server->output();
    ASSERT_FALSE(key_id.empty());
    ASSERT_EQ(secret.size(), 64u);
  }
  // Runs one group of checks from the script. The exit status is the verdict, and the output is
  // shown only when it is not 0.
  static Shell boto3(const std::string& group) {
    return shell("/usr/bin/python3 " + (scripts / "boto3_checks.py").string() + " " + endpoint + " " + key_id + " " +
                 secret + " " + group);
  }
  // HOME, the config file, the empty credentials file and the disabled metadata lookup keep the
  // CLI from picking up settings of the machine; the keys come from the environment alone. `args`
  // goes to the shell as it stands, so callers must quote keys with spaces or other special
  // characters.
  static Shell aws(const std::string& args) {
    const std::string env = "HOME=" + home->path().string() + " AWS_CONFIG_FILE=" +
                            (home->path() / "aws-config").string() +
                            " AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true"
                            " AWS_ACCESS_KEY_ID=" + key_id + " AWS_SECRET_ACCESS_KEY=" + secret;
    return shell(env + " aws --endpoint-url " + endpoint + " " + args);
  }
  // Static because GoogleTest makes a new fixture object for every test while the server has to
  // last for the suite.
  static Server* server;
  static TempDir* home;
  static std::string key_id, secret, endpoint;
};
Server* S3Clients::server = nullptr;
TempDir* S3Clients::home = nullptr;
std::string S3Clients::key_id, S3Clients::secret, S3Clients::endpoint;

TEST_F(S3Clients, Boto3BucketsObjectsKeysAndVersions) {
  auto r = boto3("basics");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, Boto3UnservedSubresourcesAre501AndChangeNothing) {
  auto r = boto3("refused");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, Boto3TagReadsAndAnswerHeaderOverrides) {
  auto r = boto3("downloads");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, Boto3WritesAskingForLocksKeysOrTagsAreRefused) {
  auto r = boto3("protections");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, Boto3Multipart) {
  auto r = boto3("multipart");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, PresignedUrlsWithCurl) {
  auto r = boto3("presigned");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, SignatureTimeAndDigestChecks) {
  auto r = boto3("signing");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, AwsChunkedBodies) {
  auto r = boto3("chunked");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, EveryDigestSentIsComputedOrTheBodyRefused) {
  auto r = boto3("digests");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, ThirtyTwoPartsAtOnce) {
  auto r = boto3("parallel");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, DigestsStatedWithACompletionAreChecked) {
  auto r = boto3("completion-digests");
  EXPECT_EQ(r.status, 0) << r.out;
}

// Takes a large and a small file through the CLI's whole round: make a bucket, upload, list,
// download, read a range, delete. Steps that later ones depend on use ASSERT, the others EXPECT,
// so one bad key does not hide the rest.
TEST_F(S3Clients, AwsCli) {
  TempDir files;
  const auto big = files.path() / "big.bin";
  // 64 MiB of random bytes, so a part lost, repeated or put in the wrong place shows up in the cmp
  // below.
  ASSERT_EQ(shell("head -c 67108864 /dev/urandom > " + big.string()).status, 0);
  std::ofstream(files.path() / "small.txt") << "small file";
  auto mb = aws("s3 mb s3://cli");
  ASSERT_EQ(mb.status, 0) << mb.out;
  // 64 MiB in 5 MiB parts, ten at once.
  auto up = aws("s3 cp --no-progress " + big.string() + " s3://cli/big.bin");
  ASSERT_EQ(up.status, 0) << up.out;
  // Each name has a character that URL encoding and request signing must treat alike on both
  // sides: a space, a plus, a percent sign, a tilde, and an accented letter sent as two UTF-8
  // bytes.
  for (const char* key : {"small.txt", "with space.txt", "a+b.txt", "100%.txt", "x~y.txt", "caf\xc3\xa9.txt"}) {
    auto put = aws("s3 cp --no-progress " + (files.path() / "small.txt").string() + " 's3://cli/" + key + "'");
    EXPECT_EQ(put.status, 0) << key << ": " << put.out;
    // The "-" target writes the object to standard output. Since standard error is joined to it, a
    // warning from the CLI would also break the exact comparison.
    auto get = aws("s3 cp --no-progress 's3://cli/" + std::string(key) + "' -");
    EXPECT_EQ(get.out, "small file") << key;
  }
  auto ls = aws("s3 ls s3://cli/");
  EXPECT_NE(ls.out.find("67108864 big.bin"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("with space.txt"), std::string::npos) << ls.out;
  auto down = aws("s3 cp --no-progress s3://cli/big.bin " + (files.path() / "back.bin").string());
  ASSERT_EQ(down.status, 0) << down.out;
  EXPECT_EQ(shell("cmp " + big.string() + " " + (files.path() / "back.bin").string()).status, 0);
  // Both ends of a range count, so 0-4 is five bytes, out of the ten in "small file".
  auto range = aws("s3api get-object --bucket cli --key small.txt --range bytes=0-4 " + (files.path() / "r").string());
  EXPECT_NE(range.out.find("bytes 0-4/10"), std::string::npos) << range.out;
  EXPECT_EQ(aws("s3 rm s3://cli/small.txt").status, 0);
  EXPECT_NE(aws("s3 ls s3://cli/").out.find(" small.txt"), 0u);
}

// 1100 folders do not fit in one S3 listing page of at most 1000 entries, so the CLI has to
// continue from a folder prefix. Starting the next page wrongly would repeat a folder or skip
// some.
TEST_F(S3Clients, AwsCliListsElevenHundredFoldersOnce) {
  auto made = boto3("folders");  // also pages them with boto3, versions 1 and 2
  ASSERT_EQ(made.status, 0) << made.out;
  auto ls = aws("s3 ls s3://folders/");
  ASSERT_EQ(ls.status, 0) << ls.out;
  // Counts how often each folder is printed: a repeated one shows as 2, a skipped one makes the
  // map smaller than 1100.
  std::map<std::string, int> seen;
  std::istringstream lines(ls.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("PRE (d[0-9]{4}/)$"))) ++seen[m[1]];
  }
  EXPECT_EQ(seen.size(), 1100u);
  for (const auto& [prefix, n] : seen) EXPECT_EQ(n, 1) << prefix;
  // This key sorts after every "d" folder, so finding it shows that the listing went on to its
  // end.
  EXPECT_NE(ls.out.find(" zzz-after.txt"), std::string::npos) << ls.out.substr(ls.out.size() - 300);
}

TEST_F(S3Clients, MinioListingsOfEveryKeyAndOfOneKeysUploads) {
  auto r = boto3("minio");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, MinioMultipartCompletionNamesItsLocationAndVersion) {
  auto r = boto3("minio-completion");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, CompletionEtagsWithCharacterReferencesForTheirQuotes) {
  auto r = boto3("escaped-etags");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, Boto3CopyAnswersTheVersionsMadeAndCopied) {
  auto r = boto3("copy-versions");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, Boto3UploadPartCopy) {
  auto r = boto3("partcopy");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, AwsCliCopiesAnObjectOverEightMiB) {
  TempDir files;
  const auto src = files.path() / "src.bin";
  // 12 MiB and 7 bytes: two full 5 MiB parts and a shorter third one of 2097159 bytes.
  ASSERT_EQ(shell("head -c 12582919 /dev/urandom > " + src.string()).status, 0);
  ASSERT_EQ(aws("s3 mb s3://copies").status, 0);
  auto up = aws("s3 cp --no-progress " + src.string() + " s3://copies/src.bin");
  ASSERT_EQ(up.status, 0) << up.out;
  // Over the multipart threshold the CLI copies with UploadPartCopy, 5 MiB ranges of the source.
  auto cp = aws("s3 cp --no-progress s3://copies/src.bin s3://copies/dst.bin");
  ASSERT_EQ(cp.status, 0) << cp.out;
  auto head = aws("s3api head-object --bucket copies --key dst.bin");
  EXPECT_NE(head.out.find("\"ContentLength\": 12582919"), std::string::npos) << head.out;
  // A multipart ETag ends in its number of parts, here 3, which shows that the copy was made in
  // parts. The CLI prints JSON, so the closing quote of the ETag appears with a backslash before
  // it.
  EXPECT_NE(head.out.find("-3\\\""), std::string::npos) << head.out;
  auto down = aws("s3 cp --no-progress s3://copies/dst.bin " + (files.path() / "back.bin").string());
  ASSERT_EQ(down.status, 0) << down.out;
  // The contents are compared as well, because size and part count would match even with the
  // ranges in the wrong order.
  EXPECT_EQ(shell("cmp " + src.string() + " " + (files.path() / "back.bin").string()).status, 0);
  // A bucket synced to another, the large object copied the same way.
  ASSERT_EQ(aws("s3 mb s3://copies-mirror").status, 0);
  auto sync = aws("s3 sync --no-progress s3://copies/ s3://copies-mirror/");
  ASSERT_EQ(sync.status, 0) << sync.out;
  auto listed = aws("s3 ls s3://copies-mirror/");
  EXPECT_NE(listed.out.find("12582919 dst.bin"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("12582919 src.bin"), std::string::npos) << listed.out;
  // The CLI's presigned link downloads it.
  auto link = aws("s3 presign s3://copies-mirror/src.bin --expires-in 300");
  ASSERT_EQ(link.status, 0) << link.out;
  // Cuts the line end the CLI prints after the link; inside the quotes below it would become part
  // of the URL.
  const std::string url = link.out.substr(0, link.out.find_last_not_of("\r\n") + 1);
  // Without -f, curl exits with 0 even on an error answer, so the status code is printed and
  // checked. The body goes to a file and -s silences the progress meter, which leaves the code as
  // the only output.
  auto fetched = shell("curl -s -o " + (files.path() / "linked.bin").string() + " -w '%{http_code}' '" + url + "'");
  EXPECT_EQ(fetched.out, "200");
  EXPECT_EQ(shell("cmp " + src.string() + " " + (files.path() / "linked.bin").string()).status, 0);
}

TEST_F(S3Clients, Boto3ConditionsAndRanges) {
  auto r = boto3("conditions");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, Boto3KeysWithDotDotAndDoubleSlashes) {
  auto r = boto3("keys");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(S3Clients, S3cmd) {
  TempDir files;
  // The /s3 path is part of the host setting, and host_bucket is the same text with no place for a
  // bucket name, so s3cmd puts the bucket in the path.
  const std::string host = "127.0.0.1:" + std::to_string(server->port()) + "/s3";
  std::ofstream(files.path() / "s3cfg") << "[default]\naccess_key = " << key_id << "\nsecret_key = " << secret
                                         << "\nhost_base = " << host << "\nhost_bucket = " << host
                                         << "\nuse_https = False\nsignature_v2 = False\nbucket_location = tarvik\n";
  std::ofstream(files.path() / "f.txt") << "from s3cmd";
  const std::string s3cmd = "s3cmd -c " + (files.path() / "s3cfg").string() + " ";
  auto mb = shell(s3cmd + "mb s3://viacmd");
  ASSERT_EQ(mb.status, 0) << mb.out;
  // The inner quotes keep the space in the key through the shell; the listing must give it back
  // unencoded.
  auto put = shell(s3cmd + "put " + (files.path() / "f.txt").string() + " 's3://viacmd/dir/a file.txt'");
  ASSERT_EQ(put.status, 0) << put.out;
  auto ls = shell(s3cmd + "ls -r s3://viacmd");
  EXPECT_NE(ls.out.find("s3://viacmd/dir/a file.txt"), std::string::npos) << ls.out;
  auto get = shell(s3cmd + "get --force 's3://viacmd/dir/a file.txt' " + (files.path() / "back.txt").string());
  ASSERT_EQ(get.status, 0) << get.out;
  EXPECT_EQ(shell("cat " + (files.path() / "back.txt").string()).out, "from s3cmd");
  EXPECT_EQ(shell(s3cmd + "del 's3://viacmd/dir/a file.txt'").status, 0);
}

// A server of its own with a small object limit: a completed multipart upload answers to it too.
TEST(S3ObjectLimit, MultipartCompletionPastTheLimitIsRefused) {
  // The limit is a command line option, so the suite's shared server cannot be used here.
  Server limited({"--object-max-mb", "6"}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(limited.started()) << limited.output();
  auto made = http_request(limited.port(), "POST", "/v1/databases", R"({"name":"media"})",
                           {{"authorization", "Bearer " + limited.admin_key()}});
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(limited.port()) + "/s3";
  auto r = shell("/usr/bin/python3 " + (scripts / "boto3_checks.py").string() + " " + endpoint + " " +
                 string_member(made.body, "accessKeyId") + " " + string_member(made.body, "secretAccessKey") + " limit");
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
