/*
 * Runs a small HTTP or HTTPS server on loopback for tests, with one thread that takes connections
 * one after another. The constructor opens the listening socket and starts serve(), which passes
 * each connection to answer(); that reads one request, asks the test's handler for the answer,
 * records the request and writes the answer. The list of requests is shared with the test's thread
 * under a mutex, and an atomic flag tells the server thread to end. For HTTPS, the certificate
 * files must be written before the server is constructed.
 */
#include "loadtest_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarvik_test {

// Both files are overwritten if present, and their folder must exist. The certificate is valid for
// one hour, so it is made afresh for a test.
void write_stub_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting a minute in the past keeps a small clock difference from making the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (const char* ext : {"IP:127.0.0.1, DNS:localhost"}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, ext);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Marked as an authority so that a client can take this same certificate as its trust root.
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  // The signature covers the fields and extensions, so it has to come after them.
  X509_sign(x, pkey, EVP_sha256());
  FILE* c = std::fopen(cert.c_str(), "w");
  PEM_write_X509(c, x);
  std::fclose(c);
  FILE* k = std::fopen(key.c_str(), "w");
  // Written without a passphrase, so loading it does not prompt for one.
  PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

StubServer::StubServer(Handler handler, std::filesystem::path cert, std::filesystem::path key)
    : handler_(std::move(handler)) {
  // A client that gave up before the answer closes its end; writing the answer then must not
  // end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!cert.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    tls_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  // The port was left at 0, so the system picked a free one; it is read back here for url() and
  // port().
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because serve() uses the socket and the TLS context at once.
  thread_ = std::thread([this] { serve(); });
}

StubServer::~StubServer() {
  // The thread sees the flag after its current poll or answer. It must be joined before the socket
  // and the context it uses are released.
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string StubServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<StubRequest> StubServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void StubServer::serve() {
  // Wakes every 50 ms to see whether the test is done with it.
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Limits each blocking read and write to five seconds, so that a silent client cannot hold up
    // the destructor's join for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    answer(fd);
    ::close(fd);
  }
}

void StubServer::answer(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  auto read_some = [&](char* buf, int n) -> int { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n)); };
  auto write_all = [&](const std::string& s) {
    std::size_t done = 0;
    // One write may take just part of the text, so the rest is sent in further turns; a failed
    // write gives up quietly.
    while (done < s.size()) {
      int n = ssl ? SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done))
                  : static_cast<int>(::write(fd, s.data() + done, s.size() - done));
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };
  std::string in;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  // The head may arrive in pieces, so the search for the blank line is repeated after each read,
  // up to about 1 MiB.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos && in.size() < (1u << 20)) {
    int n = read_some(buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (head_end != std::string::npos) {
    StubRequest req;
    std::string head = in.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // Takes what lies between the first and the last space: "GET /v1/x HTTP/1.1" gives "/v1/x".
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      std::size_t e = head.find("\r\n", at);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(at, e - at);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A header sent twice keeps its last value.
        req.headers[name] = value;
      }
      at = e + 2;
    }
    std::size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    // The reads above may already have brought part of the body, so just the remainder is fetched
    // below.
    req.body = in.substr(head_end + 4);
    while (req.body.size() < want) {
      int n = read_some(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    // Called without the lock, so a handler may itself call requests(); the current request is not
    // in that list yet.
    StubAnswer a = handler_(req);
    {
      // Recorded before the answer is written, so a client that has its answer will find the
      // request in the list.
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(req));
    }
    write_all("HTTP/1.1 " + std::to_string(a.status) + " Stub\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body);
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

}  // namespace tarvik_test
