#pragma once

// Whether a JSON text is exactly what the writer writes for the value the reader makes of
// it, so that the text can stand for the value (see StoredJson).

#include <cstddef>
#include <cstring>
#include <string_view>

#include "tarvik-json/detail/string_bytes.hpp"

namespace tarvik::inline json::json_bytes {

// The end of the JSON value at p when its text is in the writer's form; null when it is not,
// though it may still be valid JSON in another spelling. Taken: no white space; strings of
// plain bytes and well-formed UTF-8, without escapes; integers of at most 18 digits, without
// a leading zero and other than "-0"; the three words; objects whose names rise strictly in
// byte order, so that they are unique and in the order the writer keeps them; fewer than
// `max_depth` containers open at once.
//
// Floats are never taken: 0.0 and -0.0 are equal values of two texts, and texts of this form
// are compared as text for equality.
inline const char* writer_form_end(const char* p, const char* end, int max_depth) {
  constexpr int kMaxDepth = 128;
  if (max_depth > kMaxDepth) max_depth = kMaxDepth;
  // Per open container: whether it is an object, and its last name (no data before the
  // first). Plain arrays, left unset: only the levels opened are ever read.
  bool object_at[kMaxDepth];
  const char* last_at[kMaxDepth];
  std::size_t last_size_at[kMaxDepth];
  int depth = 0;
  // The place after the string whose opening quote is at q, or null.
  auto string = [end](const char* q) -> const char* {
    for (q = plain_run_end(q + 1, end);;) {
      if (q == end) return nullptr;
      auto c = static_cast<unsigned char>(*q);
      if (c == '"') return q + 1;
      if (c < 0x80) return nullptr;  // an escape or a control byte
      std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end));
      if (n == 0) return nullptr;
      q = plain_run_end(q + n, end);
    }
  };
  auto word = [end]<std::size_t N>(const char* q, const char (&w)[N]) -> const char* {
    if (static_cast<std::size_t>(end - q) < N - 1 || std::memcmp(q, w, N - 1) != 0) return nullptr;
    return q + N - 1;
  };
  for (;;) {
    // A value at p.
    if (p == end) return nullptr;
    switch (*p) {
      case '{':
      case '[': {
        if (depth + 1 >= max_depth) return nullptr;
        bool object = *p == '{';
        object_at[depth] = object;
        last_at[depth++] = nullptr;
        ++p;
        if (p < end && *p == (object ? '}' : ']')) {
          ++p;
          --depth;
          break;
        }
        if (!object) continue;
        goto name;
      }
      case '"':
        if (!(p = string(p))) return nullptr;
        break;
      case 't':
        if (!(p = word(p, "true"))) return nullptr;
        break;
      case 'f':
        if (!(p = word(p, "false"))) return nullptr;
        break;
      case 'n':
        if (!(p = word(p, "null"))) return nullptr;
        break;
      default: {
        bool neg = *p == '-';
        const char* d = p + neg;
        const char* q = d;
        while (q < end && q - d <= 18 && static_cast<unsigned>(*q - '0') < 10) ++q;
        std::ptrdiff_t n = q - d;
        if (n == 0 || n > 18 || (*d == '0' && (n > 1 || neg))) return nullptr;
        if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return nullptr;
        p = q;
        break;
      }
    }
    // After a value: the separator or close of the container it sits in.
    for (;;) {
      if (depth == 0) return p;
      if (p == end) return nullptr;
      bool object = object_at[depth - 1];
      if (*p == (object ? '}' : ']')) {
        ++p;
        --depth;
        continue;
      }
      if (*p != ',') return nullptr;
      ++p;
      if (object) goto name;
      break;
    }
    continue;
  name:
    // A name and its colon at p, in the object at the top.
    {
      if (p == end || *p != '"') return nullptr;
      const char* q = string(p);
      if (!q) return nullptr;
      std::string_view k(p + 1, static_cast<std::size_t>(q - p - 2));
      const char*& last = last_at[depth - 1];
      std::size_t& last_size = last_size_at[depth - 1];
      // Names mostly differ in their first byte, which decides without a call to compare.
      if (last) {
        auto a = static_cast<unsigned char>(last_size ? *last : 0), b = static_cast<unsigned char>(k.empty() ? 0 : k[0]);
        if (a > b || (a == b && !(std::string_view(last, last_size) < k))) return nullptr;
      }
      last = k.data();
      last_size = k.size();
      if (q == end || *q != ':') return nullptr;
      p = q + 1;
    }
  }
}

}  // namespace tarvik::json::json_bytes
