#pragma once

// Unicode white space for the query's words and the snippet's end.

#include <string_view>
#include <vector>

namespace tarvik::search {

// The runs of the text between code points of the White_Space property; none are empty.
std::vector<std::string_view> split_white(std::string_view text);
std::string_view trim_white_end(std::string_view text);

}  // namespace tarvik::search
