// The list of a command's changed keys keeps its strings from one command to the next: what
// a later command sees must be only its own keys, whatever lengths stood in those places.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik-cache/key_list.hpp"

namespace tarvik::cache {
namespace {

std::vector<std::string> items(const KeyList& l) { return {l.begin(), l.end()}; }

TEST(KeyList, EachCommandSeesOnlyItsOwnKeys) {
  KeyList l;
  const std::string long_key(40, 'k');
  l.push_back(long_key);
  l.push_back("b");
  l.push_back(long_key);
  l.push_back("a");
  l.sort_unique();
  EXPECT_EQ(items(l), (std::vector<std::string>{"a", "b", long_key}));
  l.clear();
  EXPECT_TRUE(l.empty());
  // Shorter keys written into the room of longer ones, and the other way round.
  l.push_back("x");
  l.push_back(std::string(33, 'y'));
  EXPECT_EQ(items(l), (std::vector<std::string>{"x", std::string(33, 'y')}));
  EXPECT_EQ(l.back(), std::string(33, 'y'));

  // A command that changed many keys, one of them huge, leaves the next one a clean list.
  l.clear();
  for (int i = 0; i < 100; ++i) l.push_back(std::to_string(i));
  l.push_back(std::string(5000, 'h'));
  l.clear();
  l.push_back("only");
  EXPECT_EQ(items(l), (std::vector<std::string>{"only"}));
  l.sort_unique();
  EXPECT_EQ(items(l), (std::vector<std::string>{"only"}));
}

}  // namespace
}  // namespace tarvik::cache
