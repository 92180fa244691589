#pragma once

// A reply as JSON, for the HTTP cache endpoint.

#include "tarvik-cache/resp.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::cache {

json::JsonValue reply_to_json(const RespReply& reply);

}  // namespace tarvik::cache
