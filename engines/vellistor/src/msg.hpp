/*
 * Builds a text by recursion: each fill() step copies the pattern up to a placeholder, then
 * appends one argument through the put() for its type.
 */
#pragma once

// Message texts: each "{}" of the pattern takes the next argument (numbers in decimal).

#include <concepts>
#include <string>
#include <string_view>

namespace vellistor {

namespace msg_detail {
inline void put(std::string& out, std::string_view s) { out.append(s); }
inline void put(std::string& out, const char* s) { out.append(s); }
inline void put(std::string& out, const std::string& s) { out.append(s); }
template <std::integral T>
void put(std::string& out, T v) {
  out.append(std::to_string(v));
}
// Ends the recursion: with no arguments left, a remaining "{}" is copied literally.
inline void fill(std::string& out, std::string_view pat) { out.append(pat); }
template <class A, class... R>
void fill(std::string& out, std::string_view pat, const A& a, const R&... rest) {
  auto at = pat.find("{}");
  // Arguments beyond the last "{}" are dropped.
  if (at == std::string_view::npos) {
    out.append(pat);
    return;
  }
  out.append(pat.substr(0, at));
  put(out, a);
  // The search resumes in the pattern alone, so "{}" inside an argument stays literal.
  fill(out, pat.substr(at + 2), rest...);
}
}  // namespace msg_detail

template <class... A>
std::string msg(std::string_view pattern, const A&... args) {
  std::string out;
  msg_detail::fill(out, pattern, args...);
  return out;
}

}  // namespace vellistor
