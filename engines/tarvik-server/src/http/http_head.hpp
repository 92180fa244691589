#pragma once

// A request as its head alone describes it: method, target split into path and query, peer.
// Headers and body are filled in by the reader that goes on with the message.
//
// A target in absolute form ("http://host:port/path?query") is rewritten in the head itself to
// its path and query, and its authority becomes the Host header: the target names the host
// the client meant, and every reader after this one (routes, links, the forwarding of a
// request to another member) sees the request as if it had come in origin form.

#include <optional>

#include "http/http.hpp"

namespace tarvik::server {

Request request_of_head(http::request_header<>& h, const std::optional<tcp::endpoint>& peer);

}  // namespace tarvik::server
