#pragma once

// A protocol connection logs in once and may then stay open for days. Its credential is looked
// at again while it lasts, so that revoking a key (or rotating a database's connection secret)
// or dropping a database ends the connections that logged in with it, instead of leaving them
// the rights they had.
//
// A look is due before a connection's next request once a key was revoked or a database dropped
// on this server since its last look, and at least once a second otherwise: a replica takes its
// primary's revocations and a member its cluster's without passing through here.

#include <cstdint>

namespace tarvik::server {

// Called after a key is revoked or a database dropped here.
void note_access_change();

class LoginRecheck {
 public:
  LoginRecheck();
  // Whether to look now; a true answer counts as the look taken, so that a change made while
  // the caller looks is seen at the next request. Cheap enough for every cache command: an
  // atomic load and a read of the coarse clock.
  bool due();

 private:
  std::uint64_t seen_;
  std::int64_t at_ms_;
};

}  // namespace tarvik::server
