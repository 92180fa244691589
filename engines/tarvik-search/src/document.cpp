// A row as the document its index keeps of it.

#include "document_tokens.hpp"
#include "tarvik-text/tokenizer.hpp"
#include "tarvik-search/search_index.hpp"

namespace tarvik::search {

// Turns a row into its stored document, reading key, tenant and field texts by the column names in
// the config; the tokens come from those same texts.
std::vector<json::JsonValue> key_values(const IndexConfig& config, const json::JsonValue& row) {
  std::vector<json::JsonValue> key;
  key.reserve(config.key_columns.size());
  for (const auto& k : config.key_columns) {
    const json::JsonValue* v = row.find(k);
    // A missing column still takes a slot, as null, so positions keep matching key_columns.
    key.push_back(v ? *v : json::JsonValue());
  }
  return key;
}

Doc build_document(const IndexConfig& config, const json::JsonValue& row) {
  return detail::build_tokenized_document(config, row).doc;
}

detail::TokenizedDoc detail::build_tokenized_document(const IndexConfig& config, const json::JsonValue& row) {
  TokenizedDoc out;
  Doc& doc = out.doc;
  doc.table = config.table;
  doc.key = key_values(config, row);
  // A tenant value that is not a string leaves doc.tenant unset.
  if (config.tenant_column)
    if (const json::JsonValue* t = row.find(*config.tenant_column); t && t->is_string()) doc.tenant = t->as_string();
  for (const auto& f : config.fields) {
    const json::JsonValue* v = row.find(f);
    if (!v || v->is_null()) continue;
    // Other types are indexed as their JSON text, so the number 42 becomes "42".
    std::string text = v->is_string() ? v->as_string() : v->dump();
    // A column listed twice is stored once, but its words count in the length each time.
    auto tokens = text::tokens_of(text);
    doc.length += static_cast<std::uint32_t>(tokens.size());
    // With a three-word column listed twice, length is 6 but tokens holds 3, since the second
    // insert reports false.
    if (doc.fields.insert_or_assign(f, std::move(text)).second)
      out.tokens.insert(out.tokens.end(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
  }
  return out;
}

}  // namespace tarvik::search
