#pragma once

// Shared by the migration tests: a served data directory with a database, SQLite source files
// made with the sqlite3 program, and polling of a job until it reaches a phase.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string_view>
#include <string>
#include <thread>

#include "tarvik-json/reader.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik_process.hpp"

namespace migrate_test {

using namespace tarvik_test;
using tarvik::json::JsonValue;

inline bool have_sqlite3() { return std::filesystem::exists("/usr/bin/sqlite3"); }

// Runs SQL on a SQLite file with the sqlite3 program; gives its output.
inline std::string sqlite(const std::filesystem::path& file, const std::string& sql) {
  const std::filesystem::path script = file.string() + ".sql";
  std::ofstream(script) << sql << "\n";
  const std::string command = "/usr/bin/sqlite3 '" + file.string() + "' < '" + script.string() + "' 2>&1";
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(script);
  return out;
}

// A SQLite file with a table of three items and a table that refers to it.
inline void make_shop_file(const std::filesystem::path& file) {
  sqlite(file,
         "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL);"
         "INSERT INTO items VALUES (1, 'apple', 1.5), (2, 'pear', NULL), (3, 'plum', 0.25);"
         "CREATE TABLE orders (id INTEGER PRIMARY KEY, item INTEGER REFERENCES items(id), qty INTEGER);"
         "INSERT INTO orders VALUES (10, 1, 2), (11, 3, 5);");
}

inline JsonValue parse(const std::string& text) {
  auto v = tarvik::json::parse_json_value(text);
  return v ? std::move(*v) : JsonValue();
}

inline std::string text_at(const JsonValue& v, std::initializer_list<std::string_view> path) {
  const JsonValue* at = &v;
  for (std::string_view key : path) {
    at = at->find(key);
    if (!at) return {};
  }
  return at->is_string() ? at->as_string() : at->dump();
}

class MigrationServer {
 public:
  explicit MigrationServer(ServeOptions options = {}) {
    options.env.emplace("TARVIK_NO_HARDEN", "1");
    server = std::make_unique<Server>(std::move(options));
    if (!server->started()) return;
    admin = server->admin_key();
    if (admin.empty()) return;  // a restart over a kept directory: the caller knows its keys
    const auto made = call("POST", "/v1/databases", admin, R"({"name":"shop"})");
    shop_key = string_member(made.body, "key");
    call("POST", "/v1/databases", admin, R"({"name":"other"})");
  }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& credential,
                    const std::string& body = {}) const {
    return bearer_request(server->port(), method, target, credential, body);
  }
  HttpResponse admin_call(const std::string& method, const std::string& target, const std::string& body = {}) const {
    return call(method, target, admin, body);
  }

  // Starts a job on database shop; gives its id (empty when refused).
  std::string start(const std::string& body) const {
    const auto r = admin_call("POST", "/v1/db/shop/migrations", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return text_at(parse(r.body), {"migration", "id"});
  }

  JsonValue job(const std::string& id) const {
    return parse(admin_call("GET", "/v1/db/shop/migrations/" + id).body);
  }

  // Polls the job until its phase is one of `phases`; gives the last read (bounded to 60 s).
  JsonValue wait_phase(const std::string& id, std::initializer_list<std::string_view> phases) const {
    return wait_job(id, "never reached the phase", [&](const JsonValue& last) {
      const std::string phase = text_at(last, {"migration", "phase"});
      return std::find(phases.begin(), phases.end(), phase) != phases.end();
    });
  }

  // A job that copies without following verifies once it is in "copied": its answer once the
  // verification is there too, or once it failed.
  JsonValue wait_verified(const std::string& id) const {
    return wait_job(id, "was never verified", [](const JsonValue& last) {
      const std::string phase = text_at(last, {"migration", "phase"});
      return phase == "failed" || (phase == "copied" && !text_at(last, {"migration", "verification", "ok"}).empty());
    });
  }

  std::string sql(const std::string& statement) const {
    tarvik::json::JsonObject body;
    body.set("sql", statement);
    return call("POST", "/v1/db/shop/query", shop_key, JsonValue(body).dump()).body;
  }

  std::unique_ptr<Server> server;
  std::string admin, shop_key;

 private:
  // Polls the job every 100 ms until `done` holds for its answer; gives the last read (bounded
  // to 60 s), failing the test with `never` when it never held.
  template <class Done>
  JsonValue wait_job(const std::string& id, std::string_view never, Done done) const {
    JsonValue last;
    for (int i = 0; i < 600; ++i) {
      last = job(id);
      if (done(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job " << id << " " << never << "; last: " << last.dump();
    return last;
  }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace migrate_test
