// Moving a local database into the cluster when the cluster's answer is lost: the database is a
// real one, the cluster a script of outcomes (answers lost, proposals applied late, refusals),
// and the layout that arrives late is installed as the member would install it.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "spread/blocking_proposal.hpp"
#include "spread/spread_move_in.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-spread/layout_installation.hpp"
#include "tarvik-spread/spread_creation.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik_process.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::server {
namespace {

namespace fs = std::filesystem;

Principal admin() {
  Principal p;
  p.role = "admin";
  p.admin = true;
  return p;
}

const mesh::Outcome kLost = std::unexpected(std::string("the cluster did not answer in time"));

// The cluster as one member sees it: what it has applied, and how each proposal ends.
struct ScriptedCluster {
  mesh::MemberId me = 7;
  std::optional<mesh::SpreadDb> layout;
  std::map<std::uint64_t, mesh::Outcome> recorded;
  std::vector<std::uint64_t> proposed;
  // The answer to the next proposal; the default loses it without applying anything.
  std::function<mesh::Outcome(std::uint64_t, const mesh::Command&)> answer = [](std::uint64_t, const mesh::Command&) {
    return kLost;
  };

  // The proposal under `rid` applied, as the leader would apply it.
  void apply(std::uint64_t rid, const mesh::Command& cmd) {
    if (recorded.contains(rid)) return;
    if (const auto* drop = std::get_if<mesh::Command::Unspread>(&cmd.value)) {
      if (!layout || drop->name != "ledger") {
        recorded.emplace(rid, std::unexpected("database \"" + drop->name + "\" is not spread"));
        return;
      }
      layout.reset();
      recorded.emplace(rid, mesh::Outcome{});
      return;
    }
    const auto& spread = std::get<mesh::Command::Spread>(cmd.value);
    if (layout) {
      recorded.emplace(rid, std::unexpected("database \"" + spread.name + "\" is already spread"));
      return;
    }
    layout = spread.db;
    recorded.emplace(rid, mesh::Outcome{});
  }

  MoveInCluster view() {
    MoveInCluster c;
    c.me = me;
    c.looks = 2;
    c.propose = [this](std::uint64_t rid, mesh::Command cmd) {
      proposed.push_back(rid);
      return answer(rid, cmd);
    };
    c.layout = [this](const std::string&) { return layout; };
    c.recorded = [this](std::uint64_t rid) -> std::optional<mesh::Outcome> {
      auto it = recorded.find(rid);
      if (it == recorded.end()) return std::nullopt;
      return it->second;
    };
    return c;
  }
};

// A local database "ledger" with ids 1 to 3, the member's spread directory, and the cluster.
struct Member {
  Member() {
    auto made = Engine::init(dir.path() / "data", std::nullopt, core::sql_statement_engine());
    EXPECT_TRUE(made) << made.error().message;
    if (!made) return;
    engine = std::move(made->first);
    EXPECT_TRUE(engine->create_database(admin(), "ledger"));
    db = *engine->database("ledger");
    shares.set_directory(dir.path() / "spread");
    fs::create_directories(dir.path() / "spread");
    path = *shares.store_path("ledger");
    ready = sql_ok("CREATE TABLE entries (id INT PRIMARY KEY)") && sql_ok("INSERT INTO entries VALUES (1), (2), (3)");
  }
  bool sql_ok(const std::string& text) {
    auto r = db->run_sql(admin(), text);
    EXPECT_TRUE(r) << text << ": " << r.error().message;
    return r.has_value();
  }
  // The ids in a database, in order, as one text.
  static std::string ids(Database& d) {
    auto r = d.run_sql(admin(), "SELECT id FROM entries ORDER BY id");
    if (!r) return r.error().code + " " + r.error().message;
    std::string out;
    for (const auto& row : r->rows) out += (out.empty() ? "" : ",") + row.at(0).to_json().dump();
    return out;
  }
  // The ids the spread database serves once this member has installed the cluster's layout.
  std::string ids_in_share() {
    mesh::ClusterState state;
    state.spread["ledger"] = *cluster.layout;
    spread::apply_spread_layouts(state, 9, cluster.me, shares);
    auto share = shares.find("ledger");
    if (!share) return "no share";
    auto over = Database::make(share->store(), db->cipher(), core::sql_statement_engine());
    return ids(*over);
  }
  bool refuses_writes() { return core::commit_queue(*db).moved.load(); }

  tarvik_test::TempDir dir;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<Database> db;
  spread::SpreadStores shares;
  fs::path path;
  ScriptedCluster cluster;
  MoveIns move_ins;
  bool ready = false;
};

// The answer is lost; writes arriving meanwhile are refused with 40001, never taken into the
// old file, until the cluster tells how the proposal ended. However it ends, nothing that was
// acknowledged is missing where the database is served from then on.
TEST(MoveInWithoutAnAnswer, WritesWaitUntilTheClusterTellsAndNoneAcknowledgedIsLost) {
  enum class Then { applied_late, asked_again_and_applied, refused_late, another_home };
  struct Case {
    const char* what;
    Then then;
    MoveInEnd end;
  };
  for (const Case& c : {Case{"applied late, seen before asking", Then::applied_late, MoveInEnd::moved},
                        Case{"never reached the log, asked again", Then::asked_again_and_applied, MoveInEnd::moved},
                        Case{"refused, the refusal seen late", Then::refused_late, MoveInEnd::refused},
                        Case{"a database of another home took the name", Then::another_home, MoveInEnd::refused}}) {
    SCOPED_TRACE(c.what);
    Member m;
    ASSERT_TRUE(m.ready);
    auto& cluster = m.cluster;
  auto& move_ins = m.move_ins;
  auto& db = m.db;
  const auto& path = m.path;

    auto step = move_ins.begin(*db, "ledger", path, cluster.view(), 5'000'000);
    ASSERT_EQ(step.end, MoveInEnd::not_known) << step.why;
    EXPECT_EQ(step.why, kLost.error());
    EXPECT_TRUE(move_ins.unsettled("ledger"));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(MoveIns().resume("ledger", path));
    auto during = db->run_sql(admin(), "INSERT INTO entries VALUES (4)");
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().code, "40001") << during.error().message;

    // Without a leader to ask, what this member has applied is all there is.
    EXPECT_EQ(move_ins.settle(*db, "ledger", cluster.view(), false).end, MoveInEnd::not_known);
    EXPECT_EQ(cluster.proposed.size(), 1u);

    const std::uint64_t rid = cluster.proposed.front();
    const mesh::Command first{mesh::Command::Spread{"ledger", spread::in_place_layout(cluster.me, 5'000'000)}};
    switch (c.then) {
      case Then::applied_late: cluster.apply(rid, first); break;
      case Then::asked_again_and_applied:
        cluster.answer = [&](std::uint64_t r, const mesh::Command& cmd) {
          cluster.apply(r, cmd);
          return cluster.recorded.at(r);
        };
        break;
      case Then::refused_late: cluster.recorded.emplace(rid, std::unexpected(std::string("every slot needs a member"))); break;
      case Then::another_home:
        cluster.layout = spread::in_place_layout(cluster.me + 1, 4'000'000);
        break;
    }
    step = move_ins.settle(*db, "ledger", cluster.view(), true);
    ASSERT_EQ(step.end, c.end) << step.why;
    EXPECT_FALSE(move_ins.unsettled("ledger"));
    EXPECT_FALSE(MoveIns().resume("ledger", path));
    // Asked again only when nothing was known, and then under the first proposal's id.
    const std::vector<std::uint64_t> asked_again{rid, rid}, once{rid};
    EXPECT_EQ(cluster.proposed, c.then == Then::asked_again_and_applied ? asked_again : once);
    if (c.end == MoveInEnd::moved) {
      EXPECT_TRUE(m.refuses_writes());
      EXPECT_EQ(m.ids_in_share(), "1,2,3");
      EXPECT_EQ(cluster.layout->created_ms, 5'000'000u);
    } else {
      // Known not to have moved: the local database is the database again, and the copy is
      // aside where no layout opens it.
      EXPECT_FALSE(m.refuses_writes());
      EXPECT_TRUE(m.sql_ok("INSERT INTO entries VALUES (5)"));
      EXPECT_EQ(Member::ids(*db), "1,2,3,5");
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

// A server stopped while its move-in had no answer: the request id kept beside the copy lets the
// next run hold the database and ask again under the same id; the earlier proposal's outcome is
// the answer, and the copy it stands for is the share.
TEST(MoveInWithoutAnAnswer, TheRequestIdOutlivesARestart) {
  Member m;
  ASSERT_TRUE(m.ready);
  // The request id is in its file, and the file's name in its folder, before the proposal leaves.
  std::vector<fs::path> synced;
  std::size_t synced_when_proposed = 0;
  vellistor::watch_syncs([&](const fs::path& p) { synced.push_back(p.lexically_normal()); });
  auto propose = m.cluster.answer;
  m.cluster.answer = [&](std::uint64_t r, const mesh::Command& cmd) {
    synced_when_proposed = synced.size();
    return propose(r, cmd);
  };
  const auto step_one = m.move_ins.begin(*m.db, "ledger", m.path, m.cluster.view(), 5'000'000);
  vellistor::watch_syncs({});
  ASSERT_EQ(step_one.end, MoveInEnd::not_known);
  const std::uint64_t rid = m.cluster.proposed.front();
  const fs::path id_file = fs::path(m.path.string() + ".moving").lexically_normal();
  ASSERT_GE(synced_when_proposed, 2u);
  EXPECT_EQ(synced[synced_when_proposed - 2], id_file);
  EXPECT_EQ(synced[synced_when_proposed - 1], id_file.parent_path());

  MoveIns restarted;
  EXPECT_FALSE(restarted.resume("other", m.shares.store_path("other").value()));
  ASSERT_TRUE(restarted.resume("ledger", m.path));
  EXPECT_TRUE(restarted.unsettled("ledger"));
  m.cluster.answer = [&](std::uint64_t r, const mesh::Command& cmd) {
    m.cluster.apply(r, cmd);
    return m.cluster.recorded.at(r);
  };
  auto step = restarted.settle(*m.db, "ledger", m.cluster.view(), true);
  ASSERT_EQ(step.end, MoveInEnd::moved) << step.why;
  EXPECT_EQ(m.cluster.proposed, (std::vector<std::uint64_t>{rid, rid}));
  EXPECT_EQ(m.cluster.layout->created_ms, 5'000'000u);
  EXPECT_EQ(m.ids_in_share(), "1,2,3");
  // Settled: nothing is left to take up again.
  EXPECT_FALSE(restarted.resume("ledger", m.path));
}

// A database made here whose spread proposal had no answer is held as a move-in is, but
// nothing of it was copied: when the name turns out to be another home's, the file at the share
// path is that database's share and stays where it is, after a restart too.
TEST(MoveInWithoutAnAnswer, AHeldCreationLeavesTheSharePathAlone) {
  Member m;
  ASSERT_TRUE(m.ready);
  { std::ofstream(m.path) << "another home's share"; }
  ASSERT_TRUE(m.move_ins.hold(*m.db, "ledger", m.path, 42, 5'000'000));
  auto during = m.db->run_sql(admin(), "INSERT INTO entries VALUES (4)");
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().code, "40001");

  MoveIns restarted;
  ASSERT_TRUE(restarted.resume("ledger", m.path));
  m.cluster.layout = spread::in_place_layout(m.cluster.me + 1, 4'000'000);
  ASSERT_EQ(restarted.settle(*m.db, "ledger", m.cluster.view(), true).end, MoveInEnd::refused);
  EXPECT_TRUE(m.cluster.proposed.empty());
  EXPECT_TRUE(m.sql_ok("INSERT INTO entries VALUES (5)"));
  std::ifstream in(m.path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another home's share");
  EXPECT_FALSE(MoveIns().resume("ledger", m.path));
}

// A member that stops while a plain thread of its own waits for a proposal: the runtime ends
// with the proposal unfinished, and the thread is told so instead of the process ending.
TEST(BlockingProposal, ARuntimeThatEndsFirstEndsTheWaitWithAFailure) {
  namespace asio = boost::asio;
  mesh::Outcome got;
  std::thread waiter;
  {
    asio::io_context io;
    auto never = [](asio::io_context& ctx) -> asio::awaitable<mesh::Outcome> {
      asio::steady_timer t(ctx, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return mesh::Outcome{};
    };
    waiter = std::thread([&] { got = finish_blocking(io.get_executor(), never(io)); });
    // The proposal starts and waits; then the runtime goes, the proposal with it.
    while (io.run_one() == 0) {
      io.restart();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the member stopped before the proposal finished");
}

// A drop of the spread database homed here whose removal had no answer: the database is held,
// after a restart too, until this member's copy of the cluster state tells. To find out without
// making the drop happen, a command that changes nothing goes under the drop's request id;
// once it is applied, a late copy of the drop is an old request and removes nothing.
TEST(DropWithoutAnAnswer, TheDatabaseIsHeldUntilTheClusterStateTells) {
  enum class Then { applied_late, fenced, asked_again, lost, not_caught_up };
  struct Case {
    const char* what;
    Then then;
    DropEnd end;
    std::size_t proposals;
  };
  const mesh::Command drop{mesh::Command::Unspread{"ledger"}};
  for (const Case& c : {Case{"applied late, seen before asking", Then::applied_late, DropEnd::dropped, 0},
                        Case{"never reached a log, its id closed", Then::fenced, DropEnd::kept, 1},
                        Case{"asked again, recorded, not applied here yet", Then::asked_again, DropEnd::dropped, 0},
                        Case{"no answer again", Then::lost, DropEnd::not_known, 1},
                        Case{"gone from a state not caught up", Then::not_caught_up, DropEnd::not_known, 1}}) {
    SCOPED_TRACE(c.what);
    Member m;
    ASSERT_TRUE(m.ready);
    m.cluster.layout = spread::in_place_layout(m.cluster.me, 5'000'000);
    ASSERT_TRUE(m.move_ins.hold_drop("ledger", m.path, 42, 5'000'000));
    EXPECT_EQ(m.move_ins.held_drop("ledger"), 42u);
    EXPECT_FALSE(m.move_ins.held_drop("other"));
    MoveIns restarted;
    ASSERT_TRUE(restarted.resume_drop("ledger", m.path));
    EXPECT_EQ(restarted.held_drop("ledger"), 42u);

    MoveInCluster view = m.cluster.view();
    DropStep step{DropEnd::not_known, {}};
    switch (c.then) {
      case Then::applied_late:
        m.cluster.apply(42, drop);
        step = m.move_ins.settle_drop("ledger", view, true);
        break;
      case Then::fenced:
        m.cluster.answer = [&](std::uint64_t r, const mesh::Command& cmd) {
          m.cluster.apply(r, cmd);
          return m.cluster.recorded.at(r);
        };
        step = m.move_ins.settle_drop("ledger", view, true);
        // A copy of the drop that reaches the log late is answered, and removes nothing.
        m.cluster.apply(42, drop);
        EXPECT_TRUE(m.cluster.layout);
        break;
      case Then::asked_again: step = m.move_ins.drop_outcome("ledger", view, mesh::Outcome{}); break;
      case Then::lost: step = m.move_ins.settle_drop("ledger", view, true); break;
      case Then::not_caught_up:
        m.cluster.layout.reset();
        view.caught_up = [] { return false; };
        step = m.move_ins.settle_drop("ledger", view, true);
        break;
    }
    EXPECT_EQ(step.end, c.end) << step.why;
    EXPECT_EQ(m.cluster.proposed, std::vector<std::uint64_t>(c.proposals, 42));
    if (c.end == DropEnd::dropped) {
      // Told once; held until the local record is gone, whenever the layout goes here.
      m.cluster.layout.reset();
      EXPECT_EQ(m.move_ins.drop_outcome("ledger", view).end, DropEnd::not_known);
      EXPECT_TRUE(m.move_ins.held_drop("ledger"));
      m.move_ins.end_drop("ledger", false);
      EXPECT_EQ(m.move_ins.drop_outcome("ledger", view).end, DropEnd::dropped);
      m.move_ins.end_drop("ledger", true);
    }
    const bool still_held = c.end == DropEnd::not_known;
    EXPECT_EQ(m.move_ins.held_drop("ledger").has_value(), still_held);
    EXPECT_EQ(MoveIns().resume_drop("ledger", m.path), still_held);
  }
}

}  // namespace
}  // namespace tarvik::server
