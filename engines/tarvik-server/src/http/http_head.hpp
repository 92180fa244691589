#pragma once

// A request as its head alone describes it: method, target split into path and query, peer.
// Headers and body are filled in by the reader that goes on with the message.

#include <optional>

#include "http/http.hpp"

namespace tarvik::server {

Request request_of_head(const http::request_header<>& h, const std::optional<tcp::endpoint>& peer);

}  // namespace tarvik::server
