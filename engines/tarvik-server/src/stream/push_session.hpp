#pragma once

// The loop of a WebSocket session that pushes what is written as soon as it is written: read
// a batch and send it, and once caught up sleep until the notifier wakes or the client sends
// anything (a message, a ping), then read again. A close from the client, a failed read or a
// failed send ends the session.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "flow/notifiers.hpp"
#include "http/websocket.hpp"

namespace tarvik::server {

// `closed`: the pump has closed the connection itself, with a reason for the client.
enum class Pumped { sent, caught_up, failed, closed };

// Arranges for a sleeping session to be woken (from any thread) while the handle lives.
using SleepWaker = std::function<std::shared_ptr<void>(std::function<void()> wake)>;

// `pump` reads one batch from where the session stands and sends it. `also_wake`, when given,
// ends a sleep early too (for a look at the session's login, which the pump then takes).
asio::awaitable<void> push_session(WebSocket& ws, NotifierReceiver notifier,
                                   std::function<asio::awaitable<Pumped>()> pump, SleepWaker also_wake = {});

}  // namespace tarvik::server
