/*
 * Peeks without waiting; an interrupted call is repeated. The check keeps only the descriptor's
 * number, so the socket must stay open while it is used.
 */
#include "http/client_gone.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tarvik::server {

std::function<bool()> client_gone_check(int fd) {
  return [fd] {
    char byte;
    ssize_t n;
    do {
      n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
  };
}

}  // namespace tarvik::server
