#pragma once

// Whether the peer of a connection has closed its end, asked while one of its statements runs
// and nothing else reads the socket: a statement whose client went away stops instead of
// running to its end.

#include <functional>

namespace tarvik::server {

// A look at the socket without taking anything from it: bytes waiting (a pipelined request)
// mean the client is still there; an orderly close or a reset mean it is gone.
std::function<bool()> client_gone_check(int fd);

}  // namespace tarvik::server
