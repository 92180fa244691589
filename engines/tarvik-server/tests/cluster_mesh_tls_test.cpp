// The mesh port of a real server as an outside TLS client sees it: `openssl s_client` for the
// protocol versions, the chain the listener presents and the authority it trusts, and raw
// bytes for what the listener does with frames before and after `Hello`.

#include <fstream>
#include <future>

#include "cluster_support.hpp"
#include "tarvik-mesh/node/certificates.hpp"

namespace tarvik_test::cluster {
namespace {

namespace fs = std::filesystem;

std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string hello(std::uint64_t from) {
  const std::string body = "{\"Hello\":{\"from\":" + std::to_string(from) + "}}";
  return length_prefix(static_cast<std::uint32_t>(body.size())) + body;
}

class MeshTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    member_ = new Member();
    ASSERT_TRUE(member_->start());
    ASSERT_FALSE(Member::link_of(member_->invite()).empty());
    auto id = member_->identity();
    ASSERT_TRUE(id);
    files_ = new TempDir();
    std::ofstream(files_->path() / "ca.pem") << id->caCertPem;
    std::ofstream(files_->path() / "cert.pem") << id->cert.cert_pem;
    std::ofstream(files_->path() / "key.pem") << id->cert.key_pem;
    // Another authority, as a server of another cluster would trust.
    const auto other = tarvik::mesh::make_cluster_ca("another cluster");
    ASSERT_TRUE(other);
    std::ofstream(files_->path() / "other-ca.pem") << other->cert_pem;
  }
  static void TearDownTestSuite() {
    delete member_;
    delete files_;
    member_ = nullptr;
    files_ = nullptr;
  }

  static std::string file(const char* name) { return (files_->path() / name).string(); }

  // s_client against the mesh port with the given options; its output and exit status.
  static std::pair<std::string, int> s_client(const std::string& options, const std::string& input_file = "/dev/null") {
    return shell("timeout 20 openssl s_client -connect " + member_->mesh_addr() + " -servername mesh.tarvik " +
                 options + " < " + input_file + " 2>&1");
  }

  // Sends the bytes after the handshake and tells whether the listener closed the connection
  // within 3 seconds (true) or still held it open (false).
  static bool closed_after(const std::string& bytes, bool with_certificate) {
    static std::atomic<int> n{0};
    const fs::path input = files_->path() / ("in-" + std::to_string(n++));
    std::ofstream(input, std::ios::binary) << bytes;
    const std::string certificate = with_certificate ? " -cert " + file("cert.pem") + " -key " + file("key.pem") : "";
    auto [out, status] = shell("timeout 3 openssl s_client -quiet -ign_eof -connect " + member_->mesh_addr() +
                               " -CAfile " + file("ca.pem") + certificate + " < " + input.string() + " 2>&1");
    return status != 124;
  }

  static Member* member_;
  static TempDir* files_;
};

Member* MeshTls::member_ = nullptr;
TempDir* MeshTls::files_ = nullptr;

TEST_F(MeshTls, ListenerSpeaksTls13And12WithTheAuthoritysChain) {
  // TLS 1.3 by default; the chain verifies against the cluster's authority alone and names
  // "mesh.tarvik".
  auto [out, status] = s_client("-CAfile " + file("ca.pem") + " -verify_return_error -verify_hostname mesh.tarvik -showcerts");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"), std::string::npos) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  // The node certificate, then the authority's; the authority is named as the issuer clients
  // should present a certificate from.
  EXPECT_NE(out.find(" 0 s:"), std::string::npos) << out;
  EXPECT_NE(out.find(" 1 s:"), std::string::npos) << out;
  EXPECT_EQ(out.find(" 2 s:"), std::string::npos) << out;
  EXPECT_NE(out.find("Acceptable client certificate CA names"), std::string::npos) << out;

  auto [out12, status12] = s_client("-tls1_2 -CAfile " + file("ca.pem") + " -verify_return_error");
  EXPECT_EQ(status12, 0) << out12;
  EXPECT_NE(out12.find("New, TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"), std::string::npos) << out12;

  // The three key-exchange groups and no others.
  for (const char* group : {"X25519", "P-256", "P-384"})
    EXPECT_NE(s_client(std::string("-groups ") + group).first.find("New, TLSv1.3"), std::string::npos) << group;
  for (const char* group : {"P-521", "ffdhe2048"}) EXPECT_NE(s_client(std::string("-groups ") + group).second, 0) << group;

  // A client that trusts another authority only refuses the chain.
  auto [other, other_status] = s_client("-CAfile " + file("other-ca.pem") + " -verify_return_error");
  EXPECT_NE(other_status, 0) << other;
}

TEST_F(MeshTls, FramesAreBoundByTheCertificateAndHeldToTheirLimits) {
  const std::uint64_t me = member_->id();
  struct Case {
    const char* what;
    std::string bytes;
    bool with_certificate;
    bool closed;
  };
  const Case cases[] = {
      {"Hello without a member certificate", hello(me), false, true},
      {"Hello naming another id than the certificate's", hello(me + 1), true, true},
      {"Hello naming the certificate's member", hello(me), true, false},
      {"an empty frame", hello(me) + length_prefix(0), true, true},
      {"a body that is not JSON", hello(me) + length_prefix(3) + "{{{", true, true},
      {"a frame of one byte over 16 MiB", hello(me) + length_prefix(16'777'217), true, true},
      {"a frame of exactly 16 MiB, still arriving", hello(me) + length_prefix(16'777'216) + "{", true, false},
      {"before Hello, a frame over the small limit", length_prefix(64 * 1024 + 1), false, true},
      {"before Hello, a frame within it, still arriving", length_prefix(64 * 1024) + "{", false, false},
  };
  // The held cases each take the full wait: run them side by side.
  std::vector<std::future<bool>> outcomes;
  for (const Case& c : cases)
    outcomes.push_back(std::async(std::launch::async, [&c] { return closed_after(c.bytes, c.with_certificate); }));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outcomes[i].get(), cases[i].closed) << cases[i].what;
}

TEST_F(MeshTls, PlainBytesOnTheMeshPortAreDropped) {
  // A frame without TLS around it fails the handshake; the caller gets no answer, only a close.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<unsigned short>(std::stoi(member_->mesh_addr().substr(10))));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string bytes = hello(member_->id());
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char buf[512];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "held open: " << errno;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // At most a TLS alert record (content type 21), never a frame.
  if (!got.empty()) EXPECT_EQ(got[0], 21);
}

}  // namespace
}  // namespace tarvik_test::cluster
