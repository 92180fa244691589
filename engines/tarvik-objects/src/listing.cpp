// Listing the current objects of a bucket: by prefix, after a start key, with keys that hold
// the delimiter after the prefix rolled up into common prefixes, a page at a time.

#include <algorithm>

#include "internal.hpp"

namespace tarvik::objects {

using namespace detail;

ObjectResult<ObjectListing> ObjectStore::list_objects(const ObjectCaller& caller, const std::string& bucket_name,
                                                      const std::string& prefix,
                                                      const std::optional<std::string>& delimiter,
                                                      const std::string& start_after, std::uint64_t max_keys) const {
  TARVIK_TRY(bucket(bucket_name));
  std::string effective = prefix;
  if (caller.restricted() && !prefix.starts_with(caller.tenant_prefix())) effective = caller.tenant_prefix() + prefix;
  const std::size_t limit = max_keys == 0 ? 1 : max_keys > 1000 ? 1000 : static_cast<std::size_t>(max_keys);
  const std::string lead = object_key(bucket_name, effective);
  const std::size_t name_at = bucket_name.size() + 1;

  // Each key stands for one entry: itself, or its common prefix when the delimiter follows the
  // prefix in it. A page goes on after the entry given as the start, so keys that fold into a
  // common prefix already listed are skipped, and the scan starts at the start key.
  const std::string from = std::max(lead, object_key(bucket_name, start_after));
  auto snap = store_.begin_read();
  ObjectListing out;
  std::optional<ObjectError> bad;
  auto scanned = snap.scan(
      kObjects, vellistor::KeyBound::included(from), vellistor::KeyBound::unbounded(),
      [&](vellistor::BytesView k, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
        if (!k.starts_with(lead)) return true;
        std::string_view name = k.substr(name_at);
        std::optional<std::string_view> common;
        if (delimiter) {
          if (auto at = name.find(*delimiter, effective.size()); at != std::string_view::npos)
            common = name.substr(0, at + delimiter->size());
        }
        const std::string_view entry = common.value_or(name);
        if (entry <= std::string_view(start_after)) return false;
        if (common && !out.common_prefixes.empty() && out.common_prefixes.back() == *common) return false;
        if (out.objects.size() + out.common_prefixes.size() >= limit) {
          out.truncated = true;
          return true;
        }
        if (common) {
          out.common_prefixes.emplace_back(*common);
          return false;
        }
        auto bytes = TARVIK_TRY(snap.read_value(v));
        auto info = decode<ObjectInfo>(bytes);
        if (!info) {
          bad = info.error();
          return true;
        }
        out.objects.push_back(std::move(*info));
        return false;
      });
  if (!scanned) return std::unexpected(ObjectError::metadata(scanned.error().message));
  if (bad) return std::unexpected(*bad);
  return out;
}

}  // namespace tarvik::objects
