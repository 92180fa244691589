#pragma once

// The statement corpus: tests/corpus.sql holds one case per paragraph (cases are separated by
// blank lines; lines starting with "--" are comments). A line "=> text" after a case gives the
// text the printer must produce for it; a line "!! message" instead says parsing must fail
// with a message that contains the text.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct CorpusCase {
  int line = 0;
  std::string sql;
  std::string printed;  // expected print, when given
  std::string failure;  // expected failure, when given
};

inline std::vector<CorpusCase> load_corpus(const std::string& path) {
  std::ifstream in(path);
  std::vector<CorpusCase> out;
  CorpusCase cur;
  std::string line;
  int n = 0;
  auto flush = [&] {
    if (!cur.sql.empty() || !cur.failure.empty()) out.push_back(cur);
    cur = CorpusCase{};
  };
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.starts_with("--")) continue;
    if (line.starts_with("=> ")) {
      cur.printed = line.substr(3);
      continue;
    }
    if (line.starts_with("!! ")) {
      cur.failure = line.substr(3);
      continue;
    }
    if (cur.sql.empty()) cur.line = n;
    else cur.sql += '\n';
    cur.sql += line;
  }
  flush();
  return out;
}
