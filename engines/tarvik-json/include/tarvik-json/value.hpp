#pragma once

// The free JSON value: the SQL json kind, parsed API bodies, generic documents such as the
// schema description.
//
// Invariants kept by every constructor and mutator:
//  - an integer is held as U64 when it is not negative and as I64 only when it is negative,
//    so that equal integers always have the same kind and compare equal;
//  - an object's members are ordered by the bytes of their names (unsigned), names are
//    unique, and setting a name that is already present replaces its value (the later
//    value wins when a document repeats a name).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvik::inline json {

class JsonValue;
struct JsonMember;

class JsonObject {
 public:
  using iterator = std::vector<JsonMember>::iterator;
  using const_iterator = std::vector<JsonMember>::const_iterator;

  // Special members are defined after JsonMember is complete.
  JsonObject();
  ~JsonObject();
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;

  // Inserts or replaces the member `key`.
  void set(std::string key, JsonValue value);
  // Builds an object from members in any order; of repeated names the last one is kept.
  static JsonObject from_unsorted(std::vector<JsonMember> members);

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const std::vector<JsonMember>& members() const;

  friend bool operator==(const JsonObject&, const JsonObject&);

 private:
  // The reader hands over member lists it built in name order with unique names.
  friend class JsonReader;
  std::vector<JsonMember> members_;
};

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  using Array = std::vector<JsonValue>;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : data_(b) {}
  JsonValue(std::uint64_t u) : data_(u) {}
  JsonValue(std::int64_t i) {
    if (i >= 0) data_ = static_cast<std::uint64_t>(i);
    else data_ = i;
  }
  JsonValue(int i) : JsonValue(static_cast<std::int64_t>(i)) {}
  JsonValue(unsigned u) : JsonValue(static_cast<std::uint64_t>(u)) {}
  JsonValue(double d) : data_(d) {}
  JsonValue(std::string s) : data_(std::move(s)) {}
  JsonValue(std::string_view s) : data_(std::string(s)) {}
  JsonValue(const char* s) : data_(std::string(s)) {}
  JsonValue(Array a) : data_(std::move(a)) {}
  JsonValue(JsonObject o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_f64() const { return std::get<double>(data_); }
  // Any number as a double (integers beyond 2^53 round).
  double number_as_double() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(data_); }
  JsonObject& as_object() { return std::get<JsonObject>(data_); }

  // In-place replacement of the held value (no temporary value is built and moved).
  void set_null() { data_.emplace<std::monostate>(); }
  void set_bool(bool b) { data_.emplace<bool>(b); }
  void set_u64(std::uint64_t u) { data_.emplace<std::uint64_t>(u); }
  void set_i64(std::int64_t i) {
    if (i >= 0) data_.emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
    else data_.emplace<std::int64_t>(i);
  }
  void set_f64(double d) { data_.emplace<double>(d); }
  void set_string(std::string_view s) { data_.emplace<std::string>(s); }
  Array& set_array() { return data_.emplace<Array>(); }
  void set_object(JsonObject o) { data_.emplace<JsonObject>(std::move(o)); }

  // Member lookup; null when this is not an object or has no such member.
  const JsonValue* find(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }

  // Compact text in the system's own form (see writer.hpp).
  std::string dump() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.data_ == b.data_; }

 private:
  friend class JsonReader;
  // The reader builds each value in its final place.
  template <class T, class... A>
  explicit JsonValue(std::in_place_type_t<T> t, A&&... a) : data_(t, std::forward<A>(a)...) {}

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, JsonObject>
      data_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonObject::JsonObject() = default;
inline JsonObject::~JsonObject() = default;
inline JsonObject::JsonObject(const JsonObject&) = default;
inline JsonObject::JsonObject(JsonObject&&) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject&) = default;
inline JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline const std::vector<JsonMember>& JsonObject::members() const { return members_; }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }
inline JsonObject::iterator JsonObject::begin() { return members_.begin(); }
inline JsonObject::iterator JsonObject::end() { return members_.end(); }
inline bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

}  // namespace tarvik::json
