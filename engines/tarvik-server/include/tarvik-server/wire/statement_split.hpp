#pragma once

// Cutting a query text into its statements at ";" outside quotes and comments.

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::server {

// Each statement is returned trimmed and without its ";"; pieces holding only white space (or
// nothing) are dropped. Semicolons inside '...' (with '' and, in E'...', backslash escapes),
// "...", $tag$...$tag$, -- line comments and nested /* */ comments do not cut. An unterminated
// quote or comment runs to the end of the text.
std::vector<std::string> split_statements_text(std::string_view text);

}  // namespace tarvik::server
