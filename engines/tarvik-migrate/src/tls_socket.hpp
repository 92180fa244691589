#pragma once

// The socket under a source client's TLS session.
//
// OpenSSL's own socket BIO writes with write(2): a write to a connection the source closed, or
// to a socket a cancel shut down (OpenSSL sends an alert when its handshake is cut short),
// raises SIGPIPE, and the server does not ignore it, so it would end the whole process. The
// BIO here writes with MSG_NOSIGNAL instead and otherwise behaves as the socket BIO: reads and
// writes that the socket's time-outs or a signal interrupt are reported as retryable, with
// errno left as the call set it.

#include <openssl/ssl.h>

namespace tarvik::inline migrate {

// Gives the session the socket to read and write, as SSL_set_fd does. False when the BIO
// could not be made (the session is then unchanged).
bool set_tls_socket(SSL* ssl, int fd);

}  // namespace tarvik::migrate
