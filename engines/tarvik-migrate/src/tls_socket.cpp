/*
 * Runs a TLS session over send and recv through one BIO method shared by the process, with the
 * descriptor held in the BIO's data pointer. Nothing here closes the descriptor, so that stays
 * with the caller.
 */
#include "tls_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <openssl/bio.h>

namespace tarvik::inline migrate {
namespace {

int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int socket_write(BIO* b, const char* data, int n) {
  // A flag left from an earlier interrupted call would make a hard failure look retryable.
  BIO_clear_retry_flags(b);
  const ssize_t r = ::send(fd_of(b), data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  if (r < 0 && retryable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int socket_read(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t r = ::recv(fd_of(b), data, static_cast<std::size_t>(n), 0);
  if (r < 0 && retryable(errno)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

// OpenSSL flushes its write BIO during the handshake, so a 0 for that command would fail it.
long socket_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int socket_create(BIO* b) {
  // BIO_read and BIO_write refuse a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* no_signal_socket() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvik source socket");
    if (!m) return m;
    BIO_meth_set_write(m, socket_write);
    BIO_meth_set_read(m, socket_read);
    BIO_meth_set_ctrl(m, socket_ctrl);
    BIO_meth_set_create(m, socket_create);
    return m;
  }();
  return method;
}

}  // namespace

bool set_tls_socket(SSL* ssl, int fd) {
  const BIO_METHOD* method = no_signal_socket();
  if (!method) return false;
  BIO* bio = BIO_new(method);
  if (!bio) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  // The session takes over the one reference, which serves both directions.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

}  // namespace tarvik::migrate
