#pragma once

// Waiting until a socket that was just read empty becomes readable again, without the system call
// that asio's own readiness wait makes every time.
//
// The reactor registers each socket once, edge-triggered, so every arrival of data after the
// last look at the readiness queue is reported there. asio's `async_wait` still modifies the
// registration before each wait, because it cannot know whether an arrival was already taken
// off that queue while nobody waited, which would leave the wait unanswered. A caller that read
// the socket empty (a read came back short or would block) and has not let the context look for
// readiness since does know it: whatever arrives later is still to be reported. For such a
// caller the wait is only queued on the socket, as a read would be, and completes on the next
// report; being cancelled or closed ends it as any other wait. Where the reactor is not epoll
// the plain wait is used.
//
// Only for sockets of a context run by one thread: with several, another thread could take the
// report between the read and the wait.

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#define TARVIK_DRAINED_WAIT 1
#endif

namespace tarvik::server {

#if TARVIK_DRAINED_WAIT
namespace drained_detail {

namespace asio = boost::asio;
using SocketBase = asio::basic_socket<asio::ip::tcp, asio::any_io_executor>;
using SocketObject = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                                  asio::any_io_executor>;
using SocketObjectMember = SocketObject SocketBase::*;

// The socket's reactor state is not public; an explicit instantiation may name it.
SocketObjectMember socket_object();
template <SocketObjectMember M>
struct ExposeSocketObject {
  friend SocketObjectMember socket_object() { return M; }
};
template struct ExposeSocketObject<&SocketBase::impl_>;

template <class Handler, class IoExecutor>
class DrainedWaitOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainedWaitOp);

  DrainedWaitOp(Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &DrainedWaitOp::do_perform, &DrainedWaitOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // While queued, the reactor tries the operation once at once, as it would a read: the socket
  // is known to be empty then, so that try must not finish it. Every later try comes from a
  // readiness report and finishes it.
  bool queuing = true;

  static status do_perform(reactor_op* base) {
    return static_cast<DrainedWaitOp*>(base)->queuing ? not_done : done;
  }

  static void do_complete(void* owner, asio::detail::operation* base, const boost::system::error_code&,
                          std::size_t) {
    auto* o = static_cast<DrainedWaitOp*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler leaves the operation's memory before the upcall, which may start the next one.
    asio::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace drained_detail
#endif

// What the waits of one socket keep between them: its context's reactor, found at the first
// wait, since finding a service takes the context's registry lock.
struct DrainedWaitState {
#if TARVIK_DRAINED_WAIT
  boost::asio::detail::epoll_reactor* reactor = nullptr;
#endif
};

// Completes with an error code, as `async_wait(wait_read)` does. `state` goes with the socket.
template <class Token>
auto async_wait_drained(boost::asio::ip::tcp::socket& socket, DrainedWaitState& state, Token&& token) {
#if TARVIK_DRAINED_WAIT
  namespace asio = boost::asio;
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&socket, &state](auto handler) {
        using Handler = decltype(handler);
        using Op = drained_detail::DrainedWaitOp<Handler, asio::any_io_executor>;
        auto& object = socket.*drained_detail::socket_object();
        auto& impl = object.get_implementation();
        if (!state.reactor)
          state.reactor = &asio::use_service<asio::detail::epoll_reactor>(
              asio::query(socket.get_executor(), asio::execution::context));
        asio::detail::epoll_reactor& reactor = *state.reactor;
        typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(handler, socket.get_executor());
        Op* op = p.p;
        p.v = p.p = nullptr;
        reactor.start_op(asio::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
        // Queued or posted, the operation runs no sooner than the context's next turn on this
        // thread, so it is still there.
        op->queuing = false;
      },
      token);
#else
  (void)state;
  return socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Token>(token));
#endif
}

}  // namespace tarvik::server
