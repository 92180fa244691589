// Calls between two in-process members under load: many callers at once on one link, answers
// of every size, a reply that comes after its caller gave up, and calls cut short by a stop.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "mesh_node_support.hpp"
#include "node/node_detail.hpp"
#include "tarvik-mesh/base64.hpp"

namespace tarvik::mesh::testing {
namespace {

struct TwoMembers {
  MeshWorld w;
  std::shared_ptr<Node> a, b;
  explicit TwoMembers(MeshLimits b_limits = {}) {
    a = w.keep(*create_cluster(w.settings("a"), w.runtime(), MeshWorld::sampler()));
    if (!eventually([&] { return a->cluster_state().members.size() == 1 && a->view().role == RaftRole::Leader; }))
      throw std::runtime_error("no cluster of one");
    b = w.join(w.invite(*a, {addr(*a)}), w.settings("b", b_limits));
    if (!eventually([&] { return a->cluster_state().members.size() == 2 && b->cluster_state().members.size() == 2 &&
                                 a->is_online(b->id()) && b->is_online(a->id()); }))
      throw std::runtime_error("the second member did not come online");
  }
};

// A request of `n` bytes that names its caller and turn, so that a misplaced answer shows.
std::string request(int caller, int turn, std::size_t n) {
  std::string r = std::to_string(caller) + "/" + std::to_string(turn) + ":";
  for (std::size_t i = 0; r.size() < n; ++i) r.push_back(static_cast<char>((i * 7 + caller) & 0xff));
  return r;
}

// Frames queued while a write is under way go out together and are read back in batches: each
// answer must still come whole to the call that asked for it. The sizes cross the Base64 tails,
// the reader's chunk and a frame far larger than it.
TEST(MeshCalls, ManyCallersOnOneLinkEachGetTheirOwnAnswer) {
  TwoMembers m;
  m.b->set_call_handler([](MemberId, std::string_view req) -> CallOutcome { return "echo " + std::string(req); });
  const std::vector<std::size_t> sizes = {1, 2, 3, 4, 100, 16383, 16384, 16385, 40000, 300000};
  constexpr int kCallers = 8;
  constexpr int kTurns = 40;
  std::atomic<int> wrong{0};
  std::vector<std::string> failures(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int t = 0; t < kTurns; ++t) {
        const std::string req = request(c, t, sizes[(c + t) % sizes.size()]);
        auto answer = m.a->call(m.b->id(), req, 10s);
        if (!answer || *answer != "echo " + req) {
          if (wrong++ == 0) failures[c] = answer ? answer->substr(0, 40) : answer.error();
        }
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0) << [&] {
    std::string all;
    for (auto& f : failures) all += f + "; ";
    return all;
  }();
}

// A call that gives up leaves no waiter behind: its late reply is dropped, and the next call on
// the same link gets its own answer, not the late one.
TEST(MeshCalls, AReplyForACallThatGaveUpIsDropped) {
  TwoMembers m;
  m.b->set_call_handler([](MemberId, std::string_view req) -> CallOutcome {
    if (req == "slow") std::this_thread::sleep_for(1500ms);
    return "answer to " + std::string(req);
  });
  auto gave_up = m.a->call(m.b->id(), "slow", 1s);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error(), "server " + std::to_string(m.b->id()) + " did not answer within 1 s");
  std::this_thread::sleep_for(800ms);  // the late reply has come and gone
  EXPECT_EQ(m.a->call(m.b->id(), "next", 5s), CallOutcome("answer to next"));
  // A handler's failure text comes back as the call's.
  m.b->set_call_handler([](MemberId, std::string_view) -> CallOutcome { return std::unexpected("no such thing"); });
  EXPECT_EQ(m.a->call(m.b->id(), "x", 5s), CallOutcome(std::unexpected("no such thing")));
}

// A member that stops ends the calls it is waiting on, and refuses new ones, at once: nothing
// it sends goes out any more, so waiting out the limit (or the peer's online window) would only
// hold the caller's thread, and a stopping server with it.
TEST(MeshCalls, AStoppedMemberEndsItsCallsAtOnce) {
  TwoMembers m;
  auto release = std::make_shared<std::atomic<bool>>(false);
  m.b->set_call_handler([release](MemberId, std::string_view) -> CallOutcome {
    for (int i = 0; i < 3000 && !release->load(); ++i) std::this_thread::sleep_for(10ms);
    return "late";
  });
  auto waiting = std::async(std::launch::async, [&] { return m.a->call(m.b->id(), "hold", 60s); });
  std::this_thread::sleep_for(300ms);  // the call is under way
  m.a->shutdown();
  const bool ended = waiting.wait_for(3s) == std::future_status::ready;
  *release = true;
  ASSERT_TRUE(ended) << "the call outlived its member's stop";
  // Sent before the stop: whether the member carried it out is not known.
  const CallOutcome unanswered = waiting.get();
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(is_sent_without_answer(unanswered.error())) << unanswered.error();
  const CallOutcome stopped = std::unexpected(std::string("the mesh has stopped"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(m.a->call(m.b->id(), "again", 60s), stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

// A caller that gives up (its statement cancelled) ends its call at once, whether the call
// went over the link or over a channel of its own: the member is still online, and would have
// held the caller to its limit. The call went out, so whether the member acted on it is not
// known. A caller that had given up before the call sends nothing. Either way the next call
// on the same link is answered.
TEST(MeshCalls, ACallerThatGivesUpEndsItsCallAtOnce) {
  for (const bool over_channel : {false, true}) {
    SCOPED_TRACE(over_channel ? "over a channel" : "over the link");
    TwoMembers m;
    const MemberId b = m.b->id();
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> handled{0};
    m.b->set_call_handler([release, &handled](MemberId, std::string_view req) -> CallOutcome {
      ++handled;
      if (req == "hold")
        for (int i = 0; i < 3000 && !release->load(); ++i) std::this_thread::sleep_for(10ms);
      return "answer to " + std::string(req);
    });
    if (over_channel)
      ASSERT_TRUE(eventually([&] {
        (void)m.a->call(b, "warm", 5s);
        return m.a->idle_call_channels(b) > 0;
      }, 30s)) << "no call channel opened";
    const int warmed = handled.load();
    std::stop_source caller;
    auto waiting = std::async(std::launch::async, [&] { return m.a->call(b, "hold", 60s, caller.get_token()); });
    ASSERT_TRUE(eventually([&] { return handled.load() > warmed; }, 10s));
    caller.request_stop();
    const bool ended = waiting.wait_for(3s) == std::future_status::ready;
    *release = true;
    ASSERT_TRUE(ended) << "the call outlived its caller's stop";
    const CallOutcome given_up = waiting.get();
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error(), "server " + std::to_string(b) + " had not answered when its caller stopped waiting");
    EXPECT_TRUE(is_sent_without_answer(given_up.error()));

    const int before = handled.load();
    EXPECT_EQ(m.a->call(b, "again", 5s, caller.get_token()),
              CallOutcome(std::unexpected(std::string("the call was given up before it was sent"))));
    EXPECT_FALSE(is_sent_without_answer("the call was given up before it was sent"));
    EXPECT_EQ(m.a->call(b, "next", 5s), CallOutcome("answer to next"));
    EXPECT_EQ(handled.load(), before + 1);
  }
}

// A caller keeps the channel a call went over for its next call; one whose member restarted
// meanwhile is found closed and dropped, so the call after the restart is answered rather than
// written into the old process's connection. Pool-served and at-once answers alike.
TEST(MeshCalls, ACallAfterItsMemberRestartedIsAnswered) {
  TwoMembers m;
  const MemberId b = m.b->id();
  auto handlers = [](Node& n) {
    n.set_call_handler([](MemberId, std::string_view req) -> CallOutcome { return "pool " + std::string(req); },
                       [](MemberId, std::string_view req) -> std::optional<CallOutcome> {
                         if (req.starts_with("now")) return CallOutcome("at once " + std::string(req));
                         return std::nullopt;
                       });
  };
  handlers(*m.b);
  EXPECT_EQ(m.a->call(b, "one", 5s), CallOutcome("pool one"));
  // The first call went over the link and had a channel opened for the ones after it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m.a->call(b, "now one", 5s), CallOutcome("at once now one"));
  const MeshSettings settings = m.b->settings();
  m.b->shutdown();
  m.w.forget(m.b);
  m.b.reset();
  auto again = Node::open(settings, m.w.runtime(), MeshWorld::sampler());
  ASSERT_TRUE(again) << again.error();
  m.b = m.w.keep(*again);
  handlers(*m.b);
  ASSERT_TRUE(eventually([&] { return m.b->cluster_state().members.contains(m.a->id()) && m.a->is_online(b); }));
  for (const std::string req : {"two", "now two", "three"}) {
    const CallOutcome got = m.a->call(b, req, 10s);
    EXPECT_EQ(got ? *got : "failed: " + got.error(), (req.starts_with("now") ? "at once " : "pool ") + req);
  }
}

// A call to a member that went away is carried by a link that can no longer connect: the
// link drops its frame at the next failed attempt, and the call ends then instead of waiting
// out its limit for an answer that cannot come.
TEST(MeshCalls, ACallItsLinkCouldNotSendEndsAtOnce) {
  TwoMembers m;
  const MemberId b = m.b->id();
  m.b->shutdown();
  ASSERT_TRUE(eventually([&] { return !m.a->is_online(b); }, 20s)) << "the stopped member still counts as online";
  const auto before = std::chrono::steady_clock::now();
  const CallOutcome outcome = m.a->call(b, "anyone there?", 30s);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the request never reached server " + std::to_string(b) + ": its link could not connect");
  EXPECT_LT(took, 10s);
}

// A call whose channel closes before its answer, while its member stays online, is not waited
// for to the end of its limit: here the member drops the channel on reading a frame over its
// own, smaller limit (as it drops one that lived through a cut on the first call written into
// it), so the call never reached its handler and no answer can come over the link either.
// The frame fits one TLS record, which goes out in one send: a frame of two records is two
// sends, and a member that closes the channel on reading the first fails the second, which
// sends the call over the link instead (where the member drops it as well, unanswered).
TEST(MeshCalls, ACallWhoseChannelClosedUnansweredEndsSoon) {
  MeshLimits small;
  small.frame_limit = 8 * 1024;
  TwoMembers m(small);
  std::atomic<int> handled{0};
  m.b->set_call_handler([&](MemberId, std::string_view req) -> CallOutcome {
    ++handled;
    return "echo " + std::string(req.substr(0, 8));
  });
  // The first call goes over the link and has a channel opened for the next one, on the
  // blocking pool. A loaded, instrumented build may miss the opening's time limit, and then the
  // next opening waits for a later call: calls go on until one channel waits idle.
  ASSERT_EQ(m.a->call(m.b->id(), "first", 5s), CallOutcome("echo first"));
  ASSERT_TRUE(eventually([&] {
    if (m.a->idle_call_channels(m.b->id()) > 0) return true;
    (void)m.a->call(m.b->id(), "again", 5s);
    return false;
  }, 30s)) << "no call channel opened";
  const int before_lost = handled.load();
  const auto before = std::chrono::steady_clock::now();
  const CallOutcome lost = m.a->call(m.b->id(), std::string(10 * 1024, 'x'), 25s);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "server " + std::to_string(m.b->id()) + " stopped answering (the call's connection closed)");
  EXPECT_LT(took, 15s);
  EXPECT_EQ(handled.load(), before_lost);
  EXPECT_TRUE(m.a->is_online(m.b->id()));
  EXPECT_EQ(m.a->call(m.b->id(), "next", 5s), CallOutcome("echo next"));
}

// A frame over the limit is refused where it is made, in either direction and for a
// proposal, with a failure that names the limit; nothing of it is written, so the link is not
// cut and carries the next call at once. The request's Base64 makes it just over the limit.
TEST(MeshCalls, AFrameOverTheLimitFailsAtOnceAndTheLinkCarriesOn) {
  TwoMembers m;
  const std::string huge(kFrameLimit / 4 * 3 + 16, 'x');
  m.b->set_call_handler([&](MemberId, std::string_view req) -> CallOutcome {
    if (req == "huge answer") return huge;
    return "echo " + std::string(req);
  });
  struct Case {
    std::string_view what, request;
  };
  for (const Case c : {Case{"request", huge}, Case{"answer", "huge answer"}}) {
    // A limit far beyond the members' online window: a link cut by the frame would end the
    // call as "stopped answering", not with the limit.
    auto refused = m.a->call(m.b->id(), c.request, 60s);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_TRUE(is_over_frame_limit(refused.error())) << c.what << ": " << refused.error();
    EXPECT_NE(refused.error().find(std::to_string(kFrameLimit)), std::string::npos) << refused.error();
    EXPECT_EQ(m.a->call(m.b->id(), "next", 5s), CallOutcome("echo next")) << c.what;
    EXPECT_EQ(m.b->call(m.a->id(), "back", 5s), CallOutcome(std::unexpected("this server does not take calls yet")))
        << c.what;
  }
  // A proposal whose entry no Append could carry, on the leader and forwarded by the follower;
  // the log goes on taking small ones.
  const std::uint64_t now = now_ms();
  for (Node* via : {m.a.get(), m.b.get()}) {
    Outcome big = m.w.run(via->propose(Command{Command::Invite{std::string(kFrameLimit / 3, 'a'), now, now + 1000}}));
    ASSERT_FALSE(big);
    EXPECT_TRUE(is_over_frame_limit(big.error())) << big.error();
    EXPECT_TRUE(m.w.run(via->propose(Command{Command::Invite{"small", now, now + 1000}})));
  }
  EXPECT_TRUE(m.a->is_online(m.b->id()));
  EXPECT_TRUE(m.b->is_online(m.a->id()));
}

// Requests the at-once handler takes are answered by it, and those it leaves by the pool's
// handler, which answers alike; either way each runs once, and its answer comes back to its
// own call, in a burst too. Failures and an answer over the frame limit reach the caller alike too.
TEST(MeshCalls, CallsAnsweredAtOnceOrByThePoolEachGetTheirAnswer) {
  TwoMembers m;
  const std::string huge(kFrameLimit / 4 * 3 + 16, 'x');
  std::atomic<int> pooled{0}, at_once{0};
  auto answer = [&](std::string_view req) -> CallOutcome {
    if (req == "now fail") return std::unexpected(std::string("refused here"));
    if (req == "now huge") return huge;
    return "echo " + std::string(req);
  };
  m.b->set_call_handler(
      [&](MemberId, std::string_view req) {
        ++pooled;
        return answer(req);
      },
      [&](MemberId from, std::string_view req) -> std::optional<CallOutcome> {
        if (from != m.a->id() || !req.starts_with("now")) return std::nullopt;
        ++at_once;
        return answer(req);
      });
  struct Case {
    std::string request;
    CallOutcome answer;
  };
  const std::vector<Case> cases = {
      {"now 1", "echo now 1"},
      {"later", "echo later"},
      {"now fail", std::unexpected(std::string("refused here"))},
      {"", "echo "},
      {"now 2", "echo now 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.a->call(m.b->id(), c.request, 5s), c.answer) << c.request;
  EXPECT_EQ(at_once.load(), 3);
  EXPECT_EQ(pooled.load(), 2);

  auto refused = m.a->call(m.b->id(), "now huge", 60s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_over_frame_limit(refused.error())) << refused.error();
  EXPECT_EQ(refused.error().find("the answer cannot be sent back: the CallReply to server "), 0u) << refused.error();

  // Both kinds at once from several callers: bursts, some answered at once and some by the pool.
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      for (int t = 0; t < 50; ++t) {
        const std::string req = (t % 2 ? "now " : "") + request(c, t, 20 + t);
        if (m.a->call(m.b->id(), req, 10s) != CallOutcome("echo " + req)) ++wrong;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each request the at-once handler takes is answered by it, however many came together.
  EXPECT_EQ(at_once.load(), 4 + 4 * 25);
  EXPECT_EQ(pooled.load(), 2 + 4 * 25);
}

// A dialer's queue takes no frame over its limit, and what a failed write leaves for the next
// connection holds none either (a peer closes the link on reading one).
TEST(MeshFrames, NoFrameOverTheLimitIsQueuedOrKeptForTheNextConnection) {
  asio::io_context io;
  node_detail::FrameQueue queue(asio::make_strand(io.get_executor()), 64);
  using Pushed = node_detail::FrameQueue::Pushed;
  const Frame small = frames::Call{7, 1, "QUJD"};
  const Frame big = frames::Call{7, 2, std::string(100, 'Q')};
  std::size_t size = 0;
  EXPECT_EQ(queue.push(big, &size), Pushed::too_large);
  EXPECT_GT(size, 64u);
  EXPECT_EQ(queue.push(small), Pushed::queued);

  std::string batch;
  std::string expected;
  for (const bool over : {true, false, true, true, false}) {
    ASSERT_TRUE(node_detail::append_frame(batch, over ? big : small));
    if (!over) {
      ASSERT_TRUE(node_detail::append_frame(expected, small));
    }
  }
  node_detail::drop_frames_over(batch, 64);
  EXPECT_EQ(batch, expected);
}

// The calls among the frames a failed connection drops are found by their ids; other frames
// and a frame cut short at the end are passed over.
TEST(MeshFrames, TheCallsAmongDroppedFramesAreFound) {
  asio::io_context io;
  node_detail::FrameQueue queue(asio::make_strand(io.get_executor()), 1 << 20);
  for (const Frame& f : std::vector<Frame>{frames::Hello{7}, frames::Call{7, 3, "QUJD"}, frames::CallReply{4, "QQ"},
                                           frames::Removed{}, frames::Call{7, 9, ""}})
    ASSERT_EQ(queue.push(f), node_detail::FrameQueue::Pushed::queued);
  std::string lost = queue.drop_waiting();
  EXPECT_EQ(node_detail::call_ids_within(lost), (std::vector<std::uint64_t>{3, 9}));
  EXPECT_TRUE(queue.drop_waiting().empty());
  lost.resize(lost.size() - 2);  // the last call cut short
  EXPECT_EQ(node_detail::call_ids_within(lost), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(node_detail::call_ids_within("").empty());
}

// A dialer whose batched write failed keeps the frame the failure cut and those after it for
// the next connection, as it did with frames written one at a time; frames that went out whole
// are not sent twice.
TEST(MeshFrames, AFailedWriteKeepsOnlyTheFramesThatDidNotGoOutWhole) {
  const std::vector<Frame> sent = {frames::Hello{7}, frames::Removed{}, frames::Call{7, 1, "QUJD"}};
  std::string batch;
  std::vector<std::size_t> ends;
  for (const Frame& f : sent) {
    ASSERT_TRUE(node_detail::append_frame(batch, f));
    ends.push_back(batch.size());
  }
  struct Case {
    std::size_t written, whole;
  };
  for (const Case c : {Case{0, 0}, Case{3, 0}, Case{ends[0] - 1, 0}, Case{ends[0], ends[0]}, Case{ends[0] + 2, ends[0]},
                       Case{ends[1], ends[1]}, Case{ends[2] - 1, ends[1]}, Case{ends[2], ends[2]}})
    EXPECT_EQ(node_detail::whole_frames_within(batch, c.written), c.whole) << c.written;
  // Each frame stands in the batch as its length and its JSON.
  std::size_t at = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(decode_frame(std::string_view(batch).substr(at + 4, ends[i] - at - 4)), sent[i]);
    at = ends[i];
  }
}

TEST(MeshBase64, RoundTripsEveryLengthAndRefusesBadText) {
  for (std::size_t n = 0; n <= 67; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(255 - (i * 37) % 256));
    const std::string text = encode_base64_no_pad(bytes);
    EXPECT_EQ(text.size(), (4 * n + 2) / 3) << n;
    EXPECT_EQ(decode_base64_no_pad(text), bytes) << n;
  }
  EXPECT_EQ(encode_base64_no_pad("Man"), "TWFu");
  EXPECT_EQ(encode_base64_no_pad("Ma"), "TWE");
  struct Bad {
    std::string_view text, error;
  };
  for (const Bad& bad : {Bad{"A", "invalid base64 length"}, Bad{"TWFuT", "invalid base64 length"},
                         Bad{"TW=u", "invalid base64 symbol at offset 2"},
                         Bad{"TWFuTW*", "invalid base64 symbol at offset 6"},
                         Bad{"TWFu TWF", "invalid base64 symbol at offset 4"},
                         Bad{"TWF", "invalid base64 trailing bits"}, Bad{"TX", "invalid base64 trailing bits"}})
    EXPECT_EQ(decode_base64_no_pad(bad.text), std::unexpected(std::string(bad.error))) << bad.text;
}

}  // namespace
}  // namespace tarvik::mesh::testing
