#pragma once

// The spread mover: on the home of each spread database it gives every slot but slot 0 a copy
// on a second live member, spreads the slots evenly over the members that are not draining,
// and gives up transfers an earlier pass left unfinished; the leader lets drained members go.
// One pass plans and runs at most one move or copy per database, synchronously, on the spread
// thread.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/app_state.hpp"
#include "tarvik-mesh/node/node.hpp"

namespace tarvik::server {

class SpreadMover {
 public:
  void pass(AppState& state, const std::shared_ptr<mesh::Node>& node);

  // What the mover is doing with each database (an empty note is none).
  std::map<std::string, std::string> notes() const;
  void set_note(const std::string& name, std::string note);

  // A failed move or copy waits 30 s, doubling up to 900 s; a success clears the wait.
  void record_outcome(const std::string& name, bool ok, std::chrono::steady_clock::time_point now);
  // A step that found the database's gate busy is tried again after a short wait, without
  // lengthening the back-off of real failures.
  void retry_soon(const std::string& name, std::chrono::steady_clock::time_point now);
  bool backing_off(const std::string& name, std::chrono::steady_clock::time_point now) const;

 private:
  mutable std::mutex notes_mu_;
  std::map<std::string, std::string> notes_;
  mutable std::mutex backoff_mu_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::uint32_t>> backoff_;
};

}  // namespace tarvik::server
