/*
 * Turns a reply tree into a JSON value by recursing through its elements, with absent bulks and
 * arrays becoming null and errors becoming an object with one "error" member.
 */
#include "tarvik-cache/reply_json.hpp"

#include <cmath>

#include "args.hpp"

namespace tarvik::cache {

json::JsonValue reply_to_json(const RespReply& r) {
  using K = RespReply::Kind;
  switch (r.kind) {
    case K::Simple:
    case K::BigNumber: return json::JsonValue(r.text);
    case K::Error: {
      json::JsonObject o;
      o.set("error", json::JsonValue(r.text));
      return o;
    }
    case K::Integer: return json::JsonValue(r.integer);
    case K::Bulk: return r.present ? json::JsonValue(lossy_utf8(r.text)) : json::JsonValue();
    case K::Null: return json::JsonValue();
    case K::Array:
      if (!r.present) return json::JsonValue();
      [[fallthrough]];
    case K::Set:
    case K::Push: {
      json::JsonValue::Array a;
      for (const auto& e : r.elems) a.push_back(reply_to_json(e));
      return a;
    }
    // JSON has no infinity or NaN, so those become null.
    case K::Double: return std::isfinite(r.number) ? json::JsonValue(r.number) : json::JsonValue();
    case K::Boolean: return json::JsonValue(r.flag);
    case K::Verbatim: return json::JsonValue(r.text);
    case K::Map: {
      // Members come out in byte order of their names; a later pair with the same name wins.
      json::JsonObject o;
      // Elements alternate key and value; testing i + 1 leaves out a last key without a value, so
      // five elements give two pairs.
      for (std::size_t i = 0; i + 1 < r.elems.size(); i += 2) {
        const RespReply& key = r.elems[i];
        // A key that is not a present bulk is named by its JSON text, so integer 7 and bulk "7"
        // land on the same member.
        std::string name = key.kind == K::Bulk && key.present ? lossy_utf8(key.text) : reply_to_json(key).dump();
        o.set(std::move(name), reply_to_json(r.elems[i + 1]));
      }
      return o;
    }
  }
  return json::JsonValue();
}

}  // namespace tarvik::cache
