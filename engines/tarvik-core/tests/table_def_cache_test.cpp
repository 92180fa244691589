#include <gtest/gtest.h>

#include "exec/table/table_def_cache.hpp"

using namespace tarvik;
using namespace tarvik::core;

namespace {

TableDef table(std::uint32_t id, std::string name) {
  TableDef t;
  t.id = id;
  t.name = std::move(name);
  t.columns = {ColumnDef{"id", DataType::Int, true, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt}};
  t.primary_key = {"id"};
  return t;
}

// Entries are found by the whole record: one decoded copy per record, a changed definition
// is decoded afresh, a bad record is an error and never kept.
TEST(TableDefCache, DecodesEachRecordOnceAndNeverServesAnOldDefinition) {
  TableDefCache cache(2);
  const std::string a = encode_table_def(table(1, "a"));
  TableDef changed = table(1, "a");
  changed.columns.push_back(ColumnDef{"v", DataType::Text, false, std::nullopt, false, std::nullopt, std::nullopt,
                                      std::nullopt});
  const std::string a2 = encode_table_def(changed);

  auto first = cache.decode(a).value();
  EXPECT_EQ(cache.decode(a).value(), first);  // the same decoded copy
  auto second = cache.decode(a2).value();
  EXPECT_EQ(second->columns.size(), 2u);
  EXPECT_EQ(first->columns.size(), 1u);

  // Least recently used out: a was used last, so a third record pushes out a2.
  EXPECT_EQ(cache.decode(a).value(), first);
  auto third = cache.decode(encode_table_def(table(3, "c"))).value();
  EXPECT_EQ(third->name, "c");
  EXPECT_EQ(cache.decode(a).value(), first);
  EXPECT_NE(cache.decode(a2).value(), second);  // decoded again

  EXPECT_FALSE(cache.decode("{not a definition"));
  EXPECT_FALSE(cache.decode("{not a definition"));
}

}  // namespace
