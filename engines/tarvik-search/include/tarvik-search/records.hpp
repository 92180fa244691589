#pragma once

// The search store's layout: five trees of one page-store file per database.
//
//   "configs"   table name                          -> IndexConfig as JSON
//   "docs"      document id                         -> Doc as JSON
//   "postings"  term, 0x00, first document id       -> a block of the term's postings
//   "meta"      "docs" | "length" | "checkpoint"    -> u64 BE
//   "terms"     term, 0x00, document id             -> the term's count in the document, u32 BE
//
// A document id is the table name, one zero byte, then the compact JSON array of the row's key
// values in key-column order. So every document of a table shares the prefix "table\0" and
// every posting of a term shares "term\0"; a term is letters and digits and never holds a zero
// byte, so the first zero of a "postings" or "terms" key ends the term. A counter that is
// absent or not eight bytes long reads as 0.
//
// A term's blocks hold its postings for runs of document ids that do not overlap: a block holds
// the ids from its key's id up to the next block's, in ascending byte order, so that a batch of
// documents changes one entry per term and run rather than one per word of each document. A
// posting is the id's length shared with the posting before it (0 for a block's first), the
// length of the rest, the rest, then the count of the term in the document, each number a
// LEB128 varint. A block is never empty.
//
// "terms" is the earlier form, one entry per posting. Stores written with it are still read and
// changed (a document removed loses its entries there); new postings go only to "postings".
//
// Both records are written compact with their members in declaration order; readers take the
// members in any order, ignore unknown ones and refuse a member given twice.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-json/record.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::search {

// Failures are the texts callers show: "search index: ..." for the page store,
// "search index record: ..." for a record that does not read or write as JSON.
template <class T>
using SearchResult = std::expected<T, std::string>;

inline constexpr std::string_view configs_tree = "configs";
inline constexpr std::string_view docs_tree = "docs";
inline constexpr std::string_view terms_tree = "terms";
inline constexpr std::string_view postings_tree = "postings";
inline constexpr std::string_view meta_tree = "meta";

inline constexpr std::string_view docs_counter = "docs";
inline constexpr std::string_view length_counter = "length";
inline constexpr std::string_view checkpoint_counter = "checkpoint";

struct IndexConfig {
  std::string table;
  std::vector<std::string> fields;
  std::optional<std::string> tenant_column;
  std::vector<std::string> key_columns;
  // The change-log position before the table's columns were read to check the definition: the
  // schema changes up to it are already in the names it holds. None in definitions stored
  // without it, which follow every schema change they meet; left out of the record then.
  std::optional<std::uint64_t> since;
  // Set from before a build writes its first document until it ends: a definition that still
  // has it when no build of the table runs was left by one cut short (the process was killed),
  // and its documents are only part of the table's rows. None otherwise; left out of the record.
  std::optional<bool> building;
  friend bool operator==(const IndexConfig&, const IndexConfig&) = default;
  static const json::JsonRecord<IndexConfig>& json_record();
};

struct Doc {
  std::string table;
  std::vector<json::JsonValue> key;
  std::optional<std::string> tenant;
  std::map<std::string, std::string> fields;  // column -> indexed text, in byte order of the name
  std::uint32_t length = 0;                   // tokens over every text of `fields`
  friend bool operator==(const Doc&, const Doc&) = default;
  static const json::JsonRecord<Doc>& json_record();
};

std::string encode_index_config(const IndexConfig& config);
SearchResult<IndexConfig> decode_index_config(std::string_view bytes);
std::string encode_doc(const Doc& doc);
SearchResult<Doc> decode_doc(std::string_view bytes);

// `first`, one zero byte, `second`.
std::string join_key(std::string_view first, std::string_view second);
std::string document_id(std::string_view table, const std::vector<json::JsonValue>& key);

// Big-endian counters and frequencies, as the trees hold them.
std::string u64_be(std::uint64_t v);
std::uint64_t read_u64_be(std::string_view bytes);  // 0 unless exactly eight bytes
std::string u32_be(std::uint32_t v);

// One posting of a block: the document and the term's count in it.
struct BlockPosting {
  std::string id;
  std::uint32_t frequency = 0;
  friend bool operator==(const BlockPosting&, const BlockPosting&) = default;
};
// Postings in ascending id order, no id twice.
std::string encode_postings_block(const std::vector<BlockPosting>& postings);
// Appends the block's postings to `out`; false when the bytes are not a block (nothing added
// then), which includes an empty block.
bool decode_postings_block(std::string_view bytes, std::vector<BlockPosting>& out);

}  // namespace tarvik::search
