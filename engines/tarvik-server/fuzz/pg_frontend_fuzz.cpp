// Feeds arbitrary bytes to a PostgreSQL connection's reader as its input: the start-up packet
// and the password message under their small bounds, then typed messages, each handled as the
// session handles it (Parse, Bind, Describe, Close, Execute, Sync). Whatever the bytes, framing
// never claims more than it was given, and each handler either answers or refuses the message.
// Execute runs only the answers kept by a Describe and the "no such portal" path: running the
// statements themselves is the SQL fuzzer's work.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "tarvik-core/exec/install.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-server/wire/startup.hpp"
#include "wire/extended_query.hpp"

using namespace tarvik;
using namespace tarvik::server;

namespace {

// One engine for the whole run, in a folder of its own: Parse needs a database's parser.
std::shared_ptr<Database> fuzz_database() {
  static std::shared_ptr<Database> db = [] {
    char folder[] = "/tmp/pg-frontend-fuzz-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    static auto made = Engine::init(folder, std::nullopt, core::sql_statement_engine());
    if (!made) std::abort();
    Principal admin;
    admin.admin = true;
    admin.role = "admin";
    if (!made->first->create_database(admin, "fuzz")) std::abort();
    auto opened = made->first->database("fuzz");
    if (!opened) std::abort();
    return *opened;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  WireSession session;
  session.database = fuzz_database();
  // Statements as a Parse with declared types leaves them, so that Bind reaches its decoding.
  session.statements[""] = PreparedStatement{"SELECT $1, $2", nullptr, 2, {23, 25}};
  session.statements["s"] = PreparedStatement{"SELECT $1, $2, $3", nullptr, 3, {20, 701, 1114}};
  Framing framing = Framing::Startup;
  OutputBuffer out = new_output_buffer();
  std::size_t at = 0;
  while (at < in.size()) {
    auto taken = pg_take_message(in.substr(at), framing, true);
    if (!taken || !*taken) break;
    if ((*taken)->consumed == 0 || (*taken)->consumed > in.size() - at) std::abort();
    at += (*taken)->consumed;
    const FrontendMessage& msg = (*taken)->message;
    out.clear();
    if (framing == Framing::Startup) {
      (void)pg_read_startup(msg.body);
      framing = Framing::Login;
      continue;
    }
    framing = Framing::Typed;
    switch (msg.type) {
      case 'P': (void)handle_parse(session, msg.body, out); break;
      case 'B': (void)handle_bind(session, msg.body, out); break;
      case 'D': (void)handle_describe(session, msg.body, out); break;
      case 'C': (void)handle_close(session, msg.body, out); break;
      case 'E': {
        BodyCursor cur{msg.body};
        auto name = pg_read_cstring(cur);
        auto portal = name ? session.portals.find(*name) : session.portals.end();
        if (portal == session.portals.end() || portal->second.kept) (void)handle_execute(session, msg.body, out);
        break;
      }
      case 'p': {
        BodyCursor cur{msg.body};
        (void)pg_read_cstring(cur);
        break;
      }
      default: break;
    }
  }
  return 0;
}
