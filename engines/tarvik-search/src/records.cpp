#include "tarvik-search/records.hpp"

namespace tarvik::search {

using json::field;
using json::JsonRecord;

namespace {

constexpr json::RecordOptions object_form{.object_only = true};

template <class T>
SearchResult<T> decode_record(std::string_view bytes) {
  auto r = json::decode_json<T>(bytes);
  if (!r) return std::unexpected("search index record: " + r.error().to_string());
  return std::move(*r);
}

}  // namespace

const JsonRecord<IndexConfig>& IndexConfig::json_record() {
  static const JsonRecord<IndexConfig> r("struct IndexConfig",
                                         {
                                             field("table", &IndexConfig::table),
                                             field("fields", &IndexConfig::fields),
                                             field("tenantColumn", &IndexConfig::tenant_column),
                                             field("keyColumns", &IndexConfig::key_columns),
                                         },
                                         object_form);
  return r;
}

const JsonRecord<Doc>& Doc::json_record() {
  static const JsonRecord<Doc> r("struct Doc",
                                 {
                                     field("table", &Doc::table),
                                     field("key", &Doc::key),
                                     field("tenant", &Doc::tenant),
                                     field("fields", &Doc::fields),
                                     field("length", &Doc::length),
                                 },
                                 object_form);
  return r;
}

std::string encode_index_config(const IndexConfig& config) { return json::encode_json(config); }
SearchResult<IndexConfig> decode_index_config(std::string_view bytes) { return decode_record<IndexConfig>(bytes); }
std::string encode_doc(const Doc& doc) { return json::encode_json(doc); }
SearchResult<Doc> decode_doc(std::string_view bytes) { return decode_record<Doc>(bytes); }

std::string join_key(std::string_view first, std::string_view second) {
  std::string k;
  k.reserve(first.size() + 1 + second.size());
  k.append(first);
  k.push_back('\0');
  k.append(second);
  return k;
}

std::string document_id(std::string_view table, const std::vector<json::JsonValue>& key) {
  json::JsonWriter w;
  w.begin_array();
  for (const auto& v : key) w.value(v);
  w.end_array();
  return join_key(table, std::move(w).take());
}

std::string u64_be(std::uint64_t v) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return b;
}

std::uint64_t read_u64_be(std::string_view bytes) {
  if (bytes.size() != 8) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

std::string u32_be(std::uint32_t v) {
  std::string b(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return b;
}

}  // namespace tarvik::search
