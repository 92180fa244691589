#pragma once

// A plain text scan of S3's XML answers, not a parser: "<Tag>" to the next "</Tag>", exactly
// as written (an element with attributes is not found; nested elements of one name are not
// supported). Enough for the fixed documents S3 sends.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::inline migrate {

// The decoded contents of every <tag> element, in document order.
std::vector<std::string> xml_elements(std::string_view doc, std::string_view tag);
std::optional<std::string> xml_first(std::string_view doc, std::string_view tag);
// The same elements as written, not decoded: the inside of a container such as Contents.
std::vector<std::string> xml_raw_elements(std::string_view doc, std::string_view tag);
// The character references and the five named entities decoded; other names stay as written.
std::string xml_decode(std::string_view text);
// Text content escaped: "&", "<" and ">".
std::string xml_escape(std::string_view text);

}  // namespace tarvik::migrate
