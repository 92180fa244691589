// The change-feed sequence that a stream record carries, from its headers or its JSON value.

#include <gtest/gtest.h>

#include "stream/flow_events.hpp"

namespace {

using tarvik::server::record_change_seq;
using tarvik::stream::Bytes;
using tarvik::stream::RecordHeader;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The first header with a known name settles the result even if its text is no number; the JSON
// value counts only without such a header.
TEST(RecordChangeSeq, TheFirstMatchingHeaderDecidesElseTheValue) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> value;
    std::optional<std::uint64_t> seq;
  };
  // Names match in either case, and blanks or a plus sign around the number are accepted. In the
  // third row "nope" gives nothing, although a later header holds 9 and the value 3. Within a
  // value, seq comes before changeSeq, but a seq that is a string is passed over, so _seq gives 5.
  const Case cases[] = {
      {{{"TARVIK-CHANGE", " 42 "}}, std::nullopt, 42},
      {{{"x-tarvik-trace", "+7"}}, std::nullopt, 7},
      {{{"other", "1"}, {"tarvik-change", "nope"}, {"x-tarvik-trace", "9"}}, R"({"seq":3})", std::nullopt},
      {{{"tarvik-change", "-1"}}, std::nullopt, std::nullopt},
      {{{"tarvik-change", ""}}, std::nullopt, std::nullopt},
      {{}, R"({"seq":3,"changeSeq":4})", 3},
      {{}, R"({"seq":"3","_seq":5})", 5},
      {{}, R"({"change":1.5})", std::nullopt},
      {{}, "[1]", std::nullopt},
      {{}, "not json", std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<RecordHeader> headers;
    for (const auto& [n, v] : c.headers) headers.push_back({n, bytes(v)});
    std::optional<Bytes> value;
    if (c.value) value = bytes(*c.value);
    EXPECT_EQ(record_change_seq(value, headers), c.seq) << (c.value ? *c.value : "-");
  }
}

}  // namespace
