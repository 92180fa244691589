/*
 * Exercises the decisions around handing a client's request to the member that is home to its
 * database. The path picks the target, with remembered transaction ids deciding for paths that
 * name no database. The request is then cut down to what may be passed on, and the reply is turned
 * back into headers, a status and, for a begun transaction, an id. A failed call is sorted by
 * whether the request may have run.
 */
#include "tarvik-spread/forwarding.hpp"

#include <gtest/gtest.h>

namespace tarvik::spread {
namespace {

using namespace std::chrono_literals;

TEST(Forwarding, WherePathsGo) {
  ForwardedTransactions tx;
  // Member 1 is also the asking member in the calls below, so "near" gives no target; a name
  // without a home gives none either.
  auto home = [](const std::string& name) -> std::optional<MemberId> {
    if (name == "far") return 2;
    if (name == "near") return 1;
    return std::nullopt;
  };
  tx.remember("t1", 3);
  struct Case {
    const char* path;
    std::optional<MemberId> target;
  } cases[] = {
      {"/v1/db/far/query", 2},  {"/v1/databases/far", 2},   {"/v1/databases/far/url", 2}, {"/v1/db/near/query", {}},
      {"/v1/db/local/query", {}}, {"/v1/health", {}},        {"/v1/query", {}},            {"/v2/db/far/query", {}},
      {"/v1/tx/t1/commit", 3},  {"/v1/tx/t2/commit", {}},   {"/v1/other/far", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(forward_target(c.path, 1, home, tx), c.target) << c.path;

  // The changes/ws path is served here even with the flag false, while the query is served here
  // only with it true.
  EXPECT_TRUE(served_here("/v1/db/far/changes/ws", false));
  EXPECT_TRUE(served_here("/v1/db/far/query", true));
  EXPECT_FALSE(served_here("/v1/db/far/query", false));

  EXPECT_TRUE(begins_interactive("POST", "/v1/db/far/tx"));
  EXPECT_FALSE(begins_interactive("GET", "/v1/db/far/tx"));
  EXPECT_FALSE(begins_interactive("POST", "/v1/db/far/x/tx"));
}

TEST(Forwarding, TransactionsIdleForAnHourAreForgotten) {
  ForwardedTransactions tx;
  const auto t0 = ForwardedTransactions::Clock::now();
  tx.remember("kept", 2, t0);
  tx.remember("idle", 3, t0);
  // The lookup itself renews the hour: at 3600 s "kept" has been idle for 600 s, but "idle" for
  // the full 3600 s, which is enough to be forgotten.
  EXPECT_EQ(tx.home("kept", t0 + 3000s), 2u);
  tx.remember("new", 4, t0 + 3600s);
  EXPECT_EQ(tx.home("idle", t0 + 3600s), std::nullopt);
  EXPECT_EQ(tx.home("kept", t0 + 3600s), 2u);
}

TEST(Forwarding, WhatIsPassedAndWhatComesBack) {
  // Host and Content-Length are left out, and a byte outside ASCII drops its header while a tab
  // does not. Names become lower case; repeated ones stay separate and in order.
  const auto p = make_passed("POST", "", {{"Host", "a"}, {"Content-Length", "2"}, {"X-Key", "v\tw"}, {"X-Bad", "caf\xc3\xa9"},
                                          {"accept", "1"}, {"Accept", "2"}}, "{}");
  EXPECT_EQ(p.uri, "/");
  EXPECT_EQ(p.headers, (std::vector<std::pair<std::string, std::string>>{{"x-key", "v\tw"}, {"accept", "1"}, {"accept", "2"}}));
  EXPECT_EQ(passed_back_headers({{"Connection", "close"}, {"set-cookie", "a"}, {"set-cookie", "b"}}),
            (std::vector<std::pair<std::string, std::string>>{{"set-cookie", "a"}, {"set-cookie", "b"}}));

  // A status must have three digits to be relayed: 99 and 1000 fall just outside and become 502.
  EXPECT_EQ(client_status(Answer{99, {}, ""}), 502u);
  EXPECT_EQ(client_status(Answer{1000, {}, ""}), 502u);
  EXPECT_EQ(client_status(Answer{201, {}, ""}), 201u);
  EXPECT_EQ(begun_transaction_id(R"({"id":"abc","database":"s"})"), "abc");
  EXPECT_EQ(begun_transaction_id(R"({"id":7})"), std::nullopt);
  EXPECT_EQ(begun_transaction_id("nope"), std::nullopt);
}

TEST(Forwarding, FailedPassesTellTheClientWhatIsKnown) {
  auto fails = [](mesh::CallOutcome call) { return forward_outcome(call).error(); };
  EXPECT_EQ(fails(std::unexpected(std::string("server 2 is not in the cluster"))),
            (ForwardFailure{503, "08006", "the database's home server did not answer (server 2 is not in the cluster); run again"}));
  EXPECT_EQ(fails(R"({"Err":{"code":"08006","message":"this server is starting"}})"),
            (ForwardFailure{503, "08006", "the database's home server did not answer (this server is starting); run again"}));
  EXPECT_EQ(fails(R"({"Ok":1})").code, "08006");
  // Past its time, the request may have run on the home: never "run again".
  for (const char* lost : {"server 2 did not answer within 300 s", "server 2 stopped answering",
                           "server 2 had not answered when the mesh stopped"})
    EXPECT_EQ(fails(std::unexpected(std::string(lost))),
              (ForwardFailure{503, "08007", "the outcome is not known; check before running it again"}));
  // Refused for its size before anything was sent: running it again would fail alike.
  const ForwardFailure too_large = fails(std::unexpected(mesh::over_frame_limit_text("the Call", 20'000'000, mesh::kFrameLimit)));
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(too_large.code, "54000");
  EXPECT_NE(too_large.message.find("16777216"), std::string::npos) << too_large.message;
  // The reply carries the body in base64, so e30= comes back as the two characters {}.
  auto ok = forward_outcome(R"({"Ok":{"body":"e30=","headers":[],"status":200}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "{}");
}

}  // namespace
}  // namespace tarvik::spread
