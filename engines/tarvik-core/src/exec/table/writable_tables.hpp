#pragma once

// The tables a thread's recent writes loaded, by the catalog generation they were loaded
// under, the name and the scope name: the definition, and its compiled form when compiling
// it needed nothing of the statement. A generation names one state of the whole catalog (see
// catalog_generation.hpp), so an entry stays right for every transaction that reads the same
// generation, whichever database it belongs to; a write reads the generation inside its own
// transaction and so never mixes a definition with data of another catalog state.
//
// Only what every caller would get alike is kept: privileges, the admin rule and row-level
// security are checked against the caller each time, and a table with defaults, checks or
// policies (whose compiled texts hold the statement's time and caller) is compiled for each
// statement from the kept definition. Per thread and small, like SnapshotTables.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tarvik-core/exec/table.hpp"

namespace tarvik::core {

struct WritableTable {
  std::shared_ptr<const TableDef> def;
  std::shared_ptr<const CompiledTable> compiled;  // null: compiled for each statement
};

class WritableTables {
 public:
  static constexpr std::size_t kEntries = 8;

  // Null `def` when nothing is kept.
  WritableTable find(std::string_view generation, std::string_view name, std::string_view scope_name) const;
  // The kept definition itself, without a share of it: for a caller that only tells it from
  // one it holds. Null when nothing is kept.
  const TableDef* find_def(std::string_view generation, std::string_view name, std::string_view scope_name) const;
  void keep(std::string_view generation, std::string_view name, std::string_view scope_name, WritableTable table);

  // The calling thread's own.
  static WritableTables& here();

 private:
  struct Entry {
    std::string generation;
    std::string name;
    std::string scope_name;
    WritableTable table;  // null def: a free entry
  };
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;
};

// Whether compiling `def` under any scope name gives the same for every statement: no stored
// default, check or policy text.
bool compiles_alike_for_all(const TableDef& def);

}  // namespace tarvik::core
