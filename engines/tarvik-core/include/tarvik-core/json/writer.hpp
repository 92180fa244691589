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

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvik-core/json/value.hpp"

namespace tarvik::core {

// Appends `text` as one quoted JSON string: '"' and '\' escaped, \b \t \n \f \r, every other
// byte below 0x20 as \u00XX (lower-case hex); every other byte, "/" and UTF-8 included, as is.
void write_json_string(std::string& out, std::string_view text);
// Appends a float in the JSON form above.
void format_json_float(std::string& out, double value);
// The same for a 32-bit float (vector elements): plain for decimal exponents -6 to 12.
void format_json_float32(std::string& out, float value);

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }
  explicit JsonWriter(std::size_t capacity) { out_.reserve(capacity); }

  void begin_object() { sep(); out_.push_back('{'); comma_ = false; }
  void end_object() { out_.push_back('}'); comma_ = true; }
  void begin_array() { sep(); out_.push_back('['); comma_ = false; }
  void end_array() { out_.push_back(']'); comma_ = true; }
  void key(std::string_view name) {
    sep();
    write_json_string(out_, name);
    out_.push_back(':');
    comma_ = false;
  }

  void null() { sep(); out_ += "null"; comma_ = true; }
  void boolean(bool b) { sep(); out_ += b ? "true" : "false"; comma_ = true; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v) { sep(); format_json_float(out_, v); comma_ = true; }
  void f32(float v) { sep(); format_json_float32(out_, v); comma_ = true; }
  void reserve(std::size_t n) { out_.reserve(n); }
  void string(std::string_view s) { sep(); write_json_string(out_, s); comma_ = true; }
  void value(const JsonValue& v);
  // Appends text that is already one complete JSON value.
  void raw(std::string_view json) { sep(); out_ += json; comma_ = true; }
  // Appends text that opens a container and may end in a key and its colon ("{\"Int\":"):
  // what follows is the container's first member value or element.
  void raw_open(std::string_view text) { sep(); out_ += text; comma_ = false; }

  const std::string& buffer() const { return out_; }
  std::string& buffer() { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void sep() {
    if (comma_) out_.push_back(',');
  }
  std::string out_;
  bool comma_ = false;
};

}  // namespace tarvik::core
