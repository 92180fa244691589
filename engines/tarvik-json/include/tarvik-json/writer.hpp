#pragma once

// The JSON writers of the system. Output is compact (no white space) unless a caller writes
// the pretty backup-manifest form itself. Floats are written in the system's JSON form:
// the shortest digits that read back to the same double, in plain notation with at least one
// fraction digit when the decimal exponent is -5 to 15 ("1.0", "0.5", "0.00001") and in
// exponent notation otherwise ("1e+16", "1.5e-7"); NaN and infinities are written null.
//
//   JsonWriter w;
//   w.begin_object();
//   w.key("id");   w.string(id);
//   w.key("tags"); w.begin_array(); for (auto& t : tags) w.string(t); w.end_array();
//   w.end_object();
//   std::string bytes = std::move(w).take();
//
// Commas are placed by the writer itself: a value or key after a complete value in the same
// container gets one.

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tarvik-json/value.hpp"

namespace tarvik::inline json {

// Appends `text` as one quoted JSON string: '"' and '\' escaped, \b \t \n \f \r, every other
// byte below 0x20 as \u00XX (lower-case hex); every other byte, "/" and UTF-8 included, as is.
void write_json_string(std::string& out, std::string_view text);
// Appends a float in the JSON form above.
void format_json_float(std::string& out, double value);
// The same for a 32-bit float (vector elements): plain for decimal exponents -6 to 12.
void format_json_float32(std::string& out, float value);

class JsonWriter {
 public:
  JsonWriter() : JsonWriter(128) {}
  explicit JsonWriter(std::size_t capacity) { grow(capacity); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {
    put_string(name);
    *room(1) = ':';
    ++len_;
    comma_ = false;
  }

  void null() { raw("null"); }
  void boolean(bool b) { b ? raw("true") : raw("false"); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void reserve(std::size_t n) { room(n); }
  void string(std::string_view s) {
    put_string(s);
    comma_ = true;
  }
  void value(const JsonValue& v);
  // Appends text that is already one complete JSON value.
  void raw(std::string_view json) {
    put(json);
    comma_ = true;
  }
  // Appends text that opens a container and may end in a key and its colon ("{\"Int\":"):
  // what follows is the container's first member value or element.
  void raw_open(std::string_view text) {
    put(text);
    comma_ = false;
  }

  // For writers of their own value forms: room(n) is where n more bytes may be written,
  // advance(end) takes the bytes up to `end` as written. A value written so must be followed
  // by mark_value() so that the next one gets its comma.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void advance(char* end) {
    assert(end >= out_.data() + len_ && end <= out_.data() + out_.size());
    len_ = static_cast<std::size_t>(end - out_.data());
  }
  // The comma owed before a value, if any, written at p: the place after it.
  char* separator(char* p) const {
    *p = ',';
    return p + comma_;
  }
  void mark_value() { comma_ = true; }

  std::string_view view() const { return {out_.data(), len_}; }
  // Starts over with its capacity kept: a writer reused for many small records allocates
  // only while it grows.
  void clear() {
    len_ = 0;
    comma_ = false;
  }
  std::string take() && {
    out_.resize(len_);
    return std::move(out_);
  }

 private:
  // The output is kept at its full capacity, of which the first len_ bytes are written: each
  // token is written through a pointer after one room check, not byte by byte.
  void grow(std::size_t n);
  void open(char c) {
    char* p = separator(room(2));
    *p++ = c;
    advance(p);
    comma_ = false;
  }
  void close(char c) {
    *room(1) = c;
    ++len_;
    comma_ = true;
  }
  void put(std::string_view text) {
    char* p = separator(room(text.size() + 1));
    std::memcpy(p, text.data(), text.size());
    advance(p + text.size());
  }
  void put_string(std::string_view s);

  std::string out_;
  std::size_t len_ = 0;
  bool comma_ = false;
};

}  // namespace tarvik::json
