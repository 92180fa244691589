#include "tarvik-cache/script/script_fiber.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TARVIK_FIBER_ASAN 1
#endif

namespace tarvik::cache {

namespace {

// A script's C calls nest up to the interpreter's bound, and a command called from it runs on
// the same stack; a thread's default size leaves the same room. Only the pages used are ever
// committed.
constexpr std::size_t kStackBytes = 8 * 1024 * 1024;

std::size_t page_bytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Stacks are lent to fibers only while a request runs on one, so that the pages a script
// touched are not kept by every connection that ever ran one; a few spares are kept for the
// next requests.
class StackShelf {
 public:
  static StackShelf& get() {
    static StackShelf* shelf = new StackShelf;  // never destroyed: fibers may end after it
    return *shelf;
  }
  static std::size_t mapping_bytes() { return kStackBytes + page_bytes(); }

  // The guard page, then the stack; null when no room can be had.
  char* take() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        char* m = spare_.back();
        spare_.pop_back();
        return m;
      }
    }
    void* m = ::mmap(nullptr, mapping_bytes(), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    ::mprotect(m, page_bytes(), PROT_NONE);  // an overflow faults instead of writing on
    return static_cast<char*>(m);
  }

  void give(char* m) {
    {
      std::lock_guard lock(mu_);
      if (spare_.size() < kSpares) {
        spare_.push_back(m);
        return;
      }
    }
    ::munmap(m, mapping_bytes());
  }

 private:
  static constexpr std::size_t kSpares = 64;
  std::mutex mu_;
  std::vector<char*> spare_;
};

}  // namespace

struct ScriptFiber::Impl {
  Clock::duration budget;
  Clock::time_point deadline{};
  ucontext_t fiber{};
  ucontext_t caller{};
  bool context_made = false;
  char* mapping = nullptr;  // lent by the shelf while a request runs: the guard page, then the stack
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  bool busy = false;    // work was started and has not returned
  bool parked = false;  // stopped past its budget, waiting for finish()
#if defined(TARVIK_FIBER_ASAN)
  // The stack the fiber was entered from, where it goes back to; and its own fake frames.
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
  void* fiber_fake = nullptr;
#endif

  char* stack_bottom() const { return mapping + page_bytes(); }
  static std::size_t stack_bytes() { return kStackBytes; }

  // From the thread's own stack (or a finisher's) onto the fiber's, until it comes back.
  void enter() {
#if defined(TARVIK_FIBER_ASAN)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack_bottom(), stack_bytes());
#endif
    ::swapcontext(&caller, &fiber);
#if defined(TARVIK_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  }

  // From the fiber back to whoever entered it last; returns once it is entered again, perhaps
  // from another thread.
  void leave() {
#if defined(TARVIK_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&fiber_fake, caller_bottom, caller_size);
#endif
    ::swapcontext(&fiber, &caller);
    arrived();
  }

  void arrived() {
#if defined(TARVIK_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fiber_fake, &caller_bottom, &caller_size);
#endif
  }

  // The work is done: back to whoever entered last, never to return to this stack.
  [[noreturn]] void leave_for_good() {
#if defined(TARVIK_FIBER_ASAN)
    __sanitizer_start_switch_fiber(nullptr, caller_bottom, caller_size);
#endif
    ::setcontext(&caller);
    std::abort();  // not reached: setcontext does not return
  }

  // After an enter: a request that ended gives its stack back.
  void came_back() {
    if (busy) return;
    StackShelf::get().give(mapping);
    mapping = nullptr;
  }
};

namespace {

// The fiber running on this thread that may still be parked; none on a finishing thread.
thread_local ScriptFiber::Impl* parkable = nullptr;
// Hands the fiber to its entry function as a request starts on it.
thread_local ScriptFiber::Impl* entering = nullptr;

void fiber_main() {
  ScriptFiber::Impl* f = entering;
  f->arrived();
  f->fn(f->arg);
  f->busy = false;
  f->leave_for_good();
}

// Kept out of line: nothing of the caller's frame that knows this thread's locals may be
// reused after the swap, which returns on the finishing thread.
[[gnu::noinline]] void park(ScriptFiber::Impl* f) {
  parkable = nullptr;
  f->parked = true;
  f->leave();
}

}  // namespace

ScriptFiber::ScriptFiber(Clock::duration budget) : impl_(std::make_unique<Impl>()) { impl_->budget = budget; }

ScriptFiber::~ScriptFiber() {
  if (impl_->parked) finish();
}

bool ScriptFiber::parked() const { return impl_->parked; }

bool ScriptFiber::start_raw(void (*fn)(void*), void* arg) {
  Impl* f = impl_.get();
  if (f->busy || parkable) {
    // Not reached by the callers: a parked request is finished before the next one starts.
    std::fputs("ScriptFiber::start while a request is on a fiber\n", stderr);
    std::abort();
  }
  f->mapping = StackShelf::get().take();
  if (!f->mapping) {
    // No room for a stack: the request runs here to its end, as it would without a fiber.
    fn(arg);
    return true;
  }
  if (!f->context_made) {
    ::getcontext(&f->fiber);
    f->context_made = true;
  }
  // Each request starts on a fresh frame of the lent stack.
  f->fiber.uc_stack.ss_sp = f->stack_bottom();
  f->fiber.uc_stack.ss_size = Impl::stack_bytes();
  f->fiber.uc_link = nullptr;
  ::makecontext(&f->fiber, fiber_main, 0);
  entering = f;
  f->fn = fn;
  f->arg = arg;
  f->busy = true;
  f->deadline = Clock::now() + f->budget;
  parkable = f;
  f->enter();
  parkable = nullptr;
  f->came_back();
  return !f->busy;
}

void ScriptFiber::finish() {
  Impl* f = impl_.get();
  if (!f->parked) return;
  f->parked = false;
  f->enter();
  f->came_back();
}

void script_fiber_checkpoint() {
  ScriptFiber::Impl* f = parkable;
  if (!f || ScriptFiber::Clock::now() < f->deadline) return;
  park(f);
}

}  // namespace tarvik::cache
