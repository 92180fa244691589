#pragma once

// Members of one process wired to each other without a network: each has its own share of the
// database "s", and a call to a member runs that member's request server on the caller's
// thread, through the same request and reply texts that the mesh carries.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "spread_test_support.hpp"
#include "tarvik-spread/member_link.hpp"
#include "tarvik-spread/remote_member.hpp"
#include "tarvik-spread/request_server.hpp"

namespace tarvik::spread::testing {

class MemberWorld : public MemberLink {
 public:
  struct Member {
    std::shared_ptr<SpreadStore> share;
    std::atomic<bool> online{true};
    // When set and answering, answers in place of the member's request server.
    std::function<std::optional<mesh::CallOutcome>(std::string_view)> answer;
    // Requests whose text starts with this ("{" for all) hang: each is held, not carried out,
    // until its caller stops waiting or its limit passes (ten seconds at most), and then failed
    // as the mesh does.
    std::string hangs_at;
    // Requests whose text starts with this are carried out and their answers lost, as when a
    // member stops answering just after reading them.
    std::string loses_answers_to;
  };

  Member& add(MemberId id) {
    auto m = std::make_unique<Member>();
    m->share = open_share(dir_.file("member-" + std::to_string(id) + ".vell"));
    auto& ref = *m;
    members_[id] = std::move(m);
    return ref;
  }
  Member& at(MemberId id) { return *members_.at(id); }
  std::shared_ptr<MemberLink> link() { return std::shared_ptr<MemberLink>(std::shared_ptr<void>(), this); }
  std::shared_ptr<RemoteMember> remote(MemberId id, std::optional<std::uint64_t> version = std::nullopt) {
    return std::make_shared<RemoteMember>(version, "s", link(), id);
  }

  bool is_online(MemberId member) const override {
    auto it = members_.find(member);
    return it != members_.end() && it->second->online;
  }
  mesh::CallOutcome call(MemberId member, std::string_view request, std::chrono::milliseconds limit,
                         std::stop_token stop) override {
    ++calls;
    {
      std::lock_guard lock(log_mu_);
      log.emplace_back(member, std::string(request.substr(2, request.find('"', 2) - 2)));
    }
    Member& m = *members_.at(member);
    const std::string who = "server " + std::to_string(member);
    if (stop.stop_requested()) return std::unexpected(std::string(mesh::kCallerStoppedBeforeSending));
    if (!m.hangs_at.empty() && request.starts_with(m.hangs_at)) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      const auto held = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(10));
      (void)cv.wait_for(lock, stop, held, [] { return false; });
      if (stop.stop_requested()) return std::unexpected(who + std::string(mesh::kUnansweredAtCallerStop));
      if (held == limit)
        return std::unexpected(who + " did not answer within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
      return std::unexpected(who + " stopped answering");
    }
    if (m.answer)
      if (auto a = m.answer(request)) return *a;
    auto answer = serve_spread_request(
        request,
        [&m](const std::string& db) -> SqlResult<std::shared_ptr<SpreadStore>> {
          if (db != "s") return std::unexpected(SqlError{"3D000", "database \"" + db + "\" does not exist"});
          return m.share;
        },
        nullptr);
    if (!m.loses_answers_to.empty() && request.starts_with(m.loses_answers_to))
      return std::unexpected(who + " stopped answering");
    // An answer over the frame limit cannot be sent back, as the mesh tells it.
    if (answer && answer->size() > frame_limit)
      return std::unexpected("the answer cannot be sent back: " +
                             mesh::over_frame_limit_text("the CallReply", answer->size(), frame_limit));
    return answer;
  }

  // The largest answer a call carries back (the mesh's frame limit, small in a test).
  std::uint32_t frame_limit = UINT32_MAX;

  std::atomic<int> calls{0};
  // (member, request variant) of every call, in order.
  std::vector<std::pair<MemberId, std::string>> log;
  std::vector<std::pair<MemberId, std::string>> take_log() {
    std::lock_guard lock(log_mu_);
    return std::exchange(log, {});
  }

 private:
  std::mutex log_mu_;
  TempDir dir_;
  std::map<MemberId, std::unique_ptr<Member>> members_;
};

}  // namespace tarvik::spread::testing
