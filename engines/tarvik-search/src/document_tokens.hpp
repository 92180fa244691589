#pragma once

// A row's document together with the tokens of its texts, for writers that index it at once
// and so need not split the texts a second time.

#include <string>
#include <vector>

#include "tarvik-search/search_index.hpp"

namespace tarvik::search::detail {

struct TokenizedDoc {
  Doc doc;
  std::vector<std::string> tokens;  // every token of each stored text, a column listed twice once
};

TokenizedDoc build_tokenized_document(const IndexConfig& config, const json::JsonValue& row);

}  // namespace tarvik::search::detail
