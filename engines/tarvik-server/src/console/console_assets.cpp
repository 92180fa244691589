/*
 * Answers requests for the console's files out of a sorted table in memory. serve_console_asset
 * turns away API paths and methods other than GET and HEAD, then tries up to three keys for the
 * path, each by binary search, and falls back to the table's 404 page or a line of plain text. An
 * asset that is found becomes a reply in file_reply, which adds the security headers.
 */
#include "console/console_assets.hpp"

#include <algorithm>
#include <string>

#include "http/error_note.hpp"

namespace tarvik::server {
namespace {

// Allows tab and everything from 0x20 up except DEL. The parameter is unsigned, so bytes above
// 0x7f count as large values and pass.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

Reply file_reply(const ConsoleAsset& asset, http::status status) {
  Reply r;
  r.msg.result(status);
  r.msg.version(11);
  r.msg.set(http::field::content_type,
            valid_header_value(asset.mime_type) ? asset.mime_type : std::string_view("application/octet-stream"));
  // Generated names change with their content, so they could be kept for good; pages could
  // not. The request layer sends "no-store" for every answer all the same.
  r.msg.set(http::field::cache_control,
            asset.path.starts_with("static/") ? "public, max-age=31536000, immutable" : "no-cache");
  r.msg.set("content-security-policy", console_content_security_policy);
  r.msg.set("x-frame-options", "DENY");
  r.msg.set("referrer-policy", "no-referrer");
  r.msg.set("permissions-policy", "camera=(), microphone=(), geolocation=()");
  r.msg.body().assign(reinterpret_cast<const char*>(asset.data.data()), asset.data.size());
  return r;
}

}  // namespace

const ConsoleAsset* find_console_asset(std::span<const ConsoleAsset> table, std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  // The search needs the table sorted in the same byte order as this comparison. lower_bound gives
  // the first path that is not below the key, so equality still has to be tested afterwards.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const ConsoleAsset& a, const std::string& k) { return a.path < k; });
  if (it == table.end() || it->path != key) return nullptr;
  return &*it;
}

bool console_included() { return find_console_asset("index.html") != nullptr; }

Reply serve_console_asset(std::span<const ConsoleAsset> table, const Request& request) {
  std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  // An unknown API path is a JSON error for API clients, never an HTML page.
  if (path.starts_with("/v1/") || path.starts_with("/api/")) return error_note_response(no_such_endpoint_note());
  if (request.method != http::verb::get && request.method != http::verb::head)
    return error_note_response(no_such_endpoint_note());
  auto strip_leading = [](std::string_view s) {
    while (s.starts_with('/')) s.remove_prefix(1);
    return s;
  };
  std::string_view rel = strip_leading(path);
  std::string_view trimmed = rel;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // The order decides when several exist. "/docs" tries "docs", "docs/index.html" and "docs.html";
  // "/docs/" tries "docs/", "docs/index.html" and "docs/.html".
  const std::string keys[] = {std::string(rel), std::string(trimmed) + "/index.html", std::string(rel) + ".html"};
  for (const std::string& k : keys) {
    // For "/" the first key is empty and stands for index.html; the second, "/index.html", loses
    // its slash here, since table paths have none in front.
    std::string_view key = strip_leading(k);
    if (const ConsoleAsset* found = find_console_asset(table, key.empty() ? std::string_view("index.html") : key))
      return file_reply(*found, http::status::ok);
  }
  if (const ConsoleAsset* missing = find_console_asset(table, "404.html")) return file_reply(*missing, http::status::not_found);
  return text_reply(http::status::not_found, "The console is not part of this build.");
}

asio::awaitable<Reply> console_asset_handler(Request& request) { co_return serve_console_asset(console_assets(), request); }

}  // namespace tarvik::server
