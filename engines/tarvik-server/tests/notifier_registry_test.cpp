// The per-database notifiers: a receiver wakes on the next send after it was made, and a
// database made again under a dropped one's name feeds the same notifier from its new hub.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "flow/notifiers.hpp"
#include "tarvik-stream/log.hpp"

namespace {

using tarvik::server::NotifierReceiver;
using tarvik::server::NotifierRegistry;
using tarvik::stream::NotifyHub;
using tarvik::stream::Wakeup;

// Builds the hook that registry.receiver takes: when run, it counts itself and subscribes the
// given Wakeup to the hub, so that each notify signals it whatever the number sent. The tests read
// the count to tell a new attachment from a reused one. The hub and the counter are held by
// reference and must outlive the hook.
NotifierRegistry::Attach attach_to(NotifyHub& hub, int& attached) {
  return [&hub, &attached](std::shared_ptr<Wakeup> sender) {
    ++attached;
    hub.subscribe([sender = std::move(sender)](std::uint64_t) { sender->signal(); });
  };
}

TEST(NotifierRegistry, WakesOnTheNextSendOnly) {
  NotifierRegistry registry;
  NotifyHub hub;
  int attached = 0;
  auto source = std::make_shared<int>(0);
  NotifierReceiver first = registry.receiver("shop", source, attach_to(hub, attached));
  hub.notify(7);
  hub.notify(8);
  EXPECT_TRUE(first.changed());

  // Made after those sends: they do not count, the next one does.
  NotifierReceiver later = registry.receiver("shop", source, attach_to(hub, attached));
  // The same name with the same source reuses the attachment, so the second hook never ran.
  EXPECT_EQ(attached, 1);
  EXPECT_FALSE(later.changed());
  hub.notify(9);
  EXPECT_TRUE(later.changed());
  later.catch_up();
  EXPECT_FALSE(later.changed());

  // Another database has a notifier of its own.
  NotifyHub other_hub;
  NotifierReceiver other = registry.receiver("other", source, attach_to(other_hub, attached));
  hub.notify(10);
  EXPECT_FALSE(other.changed());
}

TEST(NotifierRegistry, ADatabaseMadeAgainFeedsTheSameNotifier) {
  NotifierRegistry registry;
  int attached = 0;
  NotifyHub old_hub, new_hub;
  auto old_db = std::make_shared<int>(1);
  NotifierReceiver waiting = registry.receiver("shop", old_db, attach_to(old_hub, attached));
  old_db.reset();  // dropped

  auto new_db = std::make_shared<int>(2);
  // The name is known but the source is a new object, so the hook runs again and the count goes
  // from 1 to 2.
  NotifierReceiver fresh = registry.receiver("shop", new_db, attach_to(new_hub, attached));
  EXPECT_EQ(attached, 2);
  new_hub.notify(1);
  EXPECT_TRUE(waiting.changed());
  EXPECT_TRUE(fresh.changed());
  (void)registry.receiver("shop", new_db, attach_to(new_hub, attached));
  EXPECT_EQ(attached, 2);
}

TEST(NotifierRegistry, AWaitEndsBySendOrDeadline) {
  NotifierRegistry registry;
  NotifyHub hub;
  int attached = 0;
  auto source = std::make_shared<int>(0);
  boost::asio::io_context io;
  auto run = [&](NotifierReceiver r, std::chrono::milliseconds limit) {
    auto done = boost::asio::co_spawn(io, r.wait(std::chrono::steady_clock::now() + limit), boost::asio::use_future);
    // An io_context that ran out of work stays stopped, and without the restart the second run
    // would return at once with the coroutine unfinished.
    io.restart();
    io.run();
    return done.get();
  };
  EXPECT_FALSE(run(registry.receiver("shop", source, attach_to(hub, attached)), std::chrono::milliseconds(20)));

  NotifierReceiver r = registry.receiver("shop", source, attach_to(hub, attached));
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hub.notify(1);
  });
  const auto start = std::chrono::steady_clock::now();
  // The send comes after about 20 ms and the deadline after 20 s, so ending within 10 s shows that
  // the send ended the wait.
  EXPECT_TRUE(run(r, std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  sender.join();
}

}  // namespace
