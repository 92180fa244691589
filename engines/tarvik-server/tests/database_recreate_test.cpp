// A database dropped and made again under the same name starts empty in every engine: no table,
// no key but its new connection key, no cache key, stream, bucket or search index.

#include <gtest/gtest.h>

#include <regex>

#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;

// Counts matches that don't overlap, since each search resumes just past the last match: "aa"
// occurs once in "aaa". The text sought must not be empty, or the position would never advance.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(DatabaseRecreate, ADatabaseMadeAgainUnderItsNameStartsEmptyInEveryEngine) {
  Server s({}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  const std::string admin = s.admin_key();
  auto call = [&](const std::string& method, const std::string& target, const std::string& key,
                  const std::string& body = {}) {
    return http_request(s.port(), method, target, body, {{"authorization", "Bearer " + key}});
  };
  // What each engine lists for a database that has never held anything.
  const char* listings[] = {"/v1/db/again/cache", "/v1/db/again/streams", "/v1/db/again/buckets",
                            "/v1/db/again/search/indexes"};
  std::string key = string_member(call("POST", "/v1/databases", admin, R"({"name":"again"})").body, "key");
  ASSERT_FALSE(key.empty());
  // Taken before anything is stored and in the order of listings, so fresh[i] is the empty answer
  // of listings[i] in both comparisons below.
  std::vector<std::string> fresh;
  for (const char* path : listings) fresh.push_back(call("GET", path, key).body);

  // Order matters: the table must exist before the row and the search index that name it, and the
  // bucket before the object put into it further down.
  const std::pair<std::string, std::string> fill[] = {
      {"/v1/db/again/query", R"j({"sql":"CREATE TABLE notes (id int PRIMARY KEY, body text)"})j"},
      {"/v1/db/again/query", R"j({"sql":"INSERT INTO notes VALUES (1, 'kept?')"})j"},
      {"/v1/db/again/keys", R"({"name":"reader","role":"reader"})"},
      {"/v1/db/again/streams", R"({"name":"events","partitions":2})"},
      {"/v1/db/again/buckets", R"({"name":"photos"})"},
      {"/v1/db/again/search/indexes", R"({"table":"notes","fields":["body"]})"},
  };
  for (const auto& [path, body] : fill) {
    auto r = call("POST", path, key, body);
    ASSERT_LT(r.status, 300) << path << " " << r.body;
  }
  ASSERT_EQ(call("PUT", "/v1/db/again/cache/greeting", key, "hello").status, 200);
  ASSERT_EQ(call("PUT", "/v1/db/again/objects/photos/a.txt", key, "bytes").status / 100, 2);
  // Shows that the fill changed each listing; without this, a listing that never changes would
  // pass the comparison after the drop.
  for (std::size_t i = 0; i < std::size(listings); ++i) ASSERT_NE(call("GET", listings[i], key).body, fresh[i]);

  ASSERT_EQ(call("DELETE", "/v1/databases/again?confirm=again", admin).status, 200);
  // Replaces the first database's key, so the requests below use the one issued for the new
  // database.
  key = string_member(call("POST", "/v1/databases", admin, R"({"name":"again"})").body, "key");
  ASSERT_FALSE(key.empty());

  for (std::size_t i = 0; i < std::size(listings); ++i) EXPECT_EQ(call("GET", listings[i], key).body, fresh[i]);
  auto table = call("POST", "/v1/db/again/query", key, R"j({"sql":"SELECT * FROM notes"})j");
  EXPECT_EQ(table.status, 400);
  // 42P01 is PostgreSQL's code for an undefined table, so the 400 can't come from some other bad
  // request, such as a syntax error.
  EXPECT_NE(table.body.find("42P01"), std::string::npos) << table.body;
  EXPECT_EQ(call("GET", "/v1/db/again/cache/greeting", key).status, 404);
  auto keys = call("GET", "/v1/db/again/keys", key);
  EXPECT_EQ(count_of(keys.body, "\"id\":"), 1u) << keys.body;
  // Matching the member name along with its value keeps a key whose role is reader from being
  // counted.
  EXPECT_EQ(count_of(keys.body, "\"name\":\"reader\""), 0u) << keys.body;
}

}  // namespace
