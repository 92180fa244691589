// SUBSCRIBE / SSUBSCRIBE / PSUBSCRIBE and their unsubscribes. The store registers the full
// names (the session's namespace in front), the client sees them without it, so callers with
// different namespaces never hear each other. SSUBSCRIBE is SUBSCRIBE: there are no shards.

#include <algorithm>

#include "tarvik-cache/session.hpp"

namespace tarvik::cache {

// Gives one push reply for each name, in request order, as a Replies outcome.
SessionOutcome Session::subscribe(const Argv& request, bool pattern) {
  if (request.size() < 2)
    return SessionOutcome::of(RespReply::error(pattern ? "ERR wrong number of arguments for 'psubscribe' command"
                                                       : "ERR wrong number of arguments for 'subscribe' command"));
  const std::string ns = channel_space();
  auto& list = pattern ? patterns_ : channels_;
  SessionOutcome o;
  o.kind = SessionOutcome::Kind::Replies;
  o.push = true;
  for (std::size_t i = 1; i < request.size(); ++i) {
    const Bytes& name = request[i];
    // A name is listed once, so SUBSCRIBE a a on a fresh session answers twice, with a count of 1
    // both times.
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    if (pattern)
      store_.subscribe_pattern(client_id_, ns + name, sender_);
    else
      store_.subscribe_channel(client_id_, ns + name, sender_);
    // The count covers channels and patterns together: with one pattern held, SUBSCRIBE a b
    // reports 2 and then 3.
    o.replies.push_back(RespReply::push(
        {RespReply::bulk(pattern ? "psubscribe" : "subscribe"), RespReply::bulk(name),
         RespReply::integer_of(static_cast<std::int64_t>(channels_.size() + patterns_.size()))}));
  }
  // The touch in handle ran before the lists changed, so the registry is given the new counts
  // here.
  touch("subscribe");
  return o;
}

// The request must hold at least the command name, which handle ensures.
SessionOutcome Session::unsubscribe(const Argv& request, bool pattern) {
  const std::string ns = channel_space();
  auto& list = pattern ? patterns_ : channels_;
  std::vector<Bytes> names(request.begin() + 1, request.end());
  // Without names everything in the list goes. It is copied because the loop erases from the list
  // itself.
  if (names.empty()) names = list;
  const char* kind = pattern ? "punsubscribe" : "unsubscribe";
  SessionOutcome o;
  o.kind = SessionOutcome::Kind::Replies;
  o.push = true;
  for (const auto& name : names) {
    // A name that was not subscribed still gets its reply, with the count unchanged.
    std::erase(list, name);
    if (pattern)
      store_.unsubscribe_pattern(client_id_, ns + name);
    else
      store_.unsubscribe_channel(client_id_, ns + name);
    o.replies.push_back(RespReply::push(
        {RespReply::bulk(kind), RespReply::bulk(name),
         RespReply::integer_of(static_cast<std::int64_t>(channels_.size() + patterns_.size()))}));
  }
  // With no names given and nothing subscribed, one reply with a null name is sent, so the client
  // is not left waiting.
  if (names.empty())
    o.replies.push_back(RespReply::push(
        {RespReply::bulk(kind), RespReply::null_bulk(),
         RespReply::integer_of(static_cast<std::int64_t>(channels_.size() + patterns_.size()))}));
  touch("unsubscribe");
  return o;
}

}  // namespace tarvik::cache
