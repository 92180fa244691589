#pragma once

// A reply as JSON, for the HTTP cache endpoint.

#include "tarvik-cache/resp.hpp"
#include "tarvik-core/json/value.hpp"

namespace tarvik::cache {

core::JsonValue reply_to_json(const RespReply& reply);

}  // namespace tarvik::cache
