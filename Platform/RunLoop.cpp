/*
 * Runs an event loop per thread that waits in one poll call for fd watches, timers and posted
 * callbacks, and for a GLib main context when one is integrated. runUntil pushes a frame and
 * repeats deliverOnePass, which works out the wait, polls, then delivers GLib sources, watches,
 * due timers and queued work in that order. When something else iterates the GLib context, such as
 * a nested GLib loop, a custom GSource delivers the same loop from there. The mutex covers the
 * queue alone, so other threads hand work over through post, while timers, watches and frames are
 * for the loop's own thread.
 */
#include "Platform/RunLoop.h"

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <new>

#include "Platform/Logger.h"

namespace Platform {
namespace {

// Seconds that wall-clock changes do not move. Real-time timers and the cap on manual-clock runs
// use this, whatever clock the loop has been given.
double monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// On Linux the initial thread's id equals the process id.
bool isInitialThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// How long a run on a manual clock sleeps at most before looking at the clock again (another
// thread may have advanced it).
constexpr double kManualClockSlice = 0.01;

}  // namespace

// The loop as a GLib source: ready when work is queued or a timer of the current mode is due;
// its wake-up eventfd and fd watches are the source's descriptors.
struct GlibLoopSource {
  // Has to stay the first member: GLib allocates the whole struct and hands back GSource pointers,
  // which the callbacks cast to this type.
  GSource base;
  RunLoop* loop;
  gpointer wakeTag;
  // Rebuilt by prepare on every GLib iteration that is not the loop's own.
  std::vector<gpointer> tags;

  static bool foreign(RunLoop& loop);
  static bool due(RunLoop& loop, gint* timeout);
  static gboolean prepare(GSource* s, gint* timeout);
  static gboolean check(GSource* s);
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer);
  static void finalize(GSource* s);
  static GSourceFuncs funcs;
};

struct RunLoop::Impl {
  struct Timer {
    std::string name;
    // Absolute seconds, on the monotonic clock if realTime is set, else on the loop's clock.
    double due = 0;
    bool realTime = false;
    std::vector<RunLoopMode> modes;  // empty: every mode
    Callback fn;
  };
  struct Watch {
    int fd = -1;
    unsigned events = 0;
    FdCallback fn;
    int busy = 0;  // callbacks of this watch in progress (nested runs skip it)
  };

  std::map<std::uint64_t, Timer> timers;
  // Shared ownership lets a pass keep a watch alive after a callback has erased it from the map.
  std::map<std::uint64_t, std::shared_ptr<Watch>> watches;
  // Timers and watches draw from the same counter. It starts at 1, so id 0 matches no entry.
  std::uint64_t nextId = 1;

  std::mutex queueMutex;
  std::deque<Callback> queue;
  // Stays -1 if eventfd fails. poll skips negative descriptors, and wakeUp then does nothing.
  int wakeFd = -1;

  GMainContext* glib = nullptr;  // acquired and referenced while set
  GSource* source = nullptr;      // delivers this loop when GLib iterates `glib` itself
  // g_main_depth() of each pass now running GLib's steps, innermost last: GLib's iteration at
  // that depth is the loop's own, which must not deliver the loop again from the source.
  std::vector<int> ownGlibDepths;

  static bool eligible(const Timer& t, RunLoopMode mode) {
    return t.modes.empty() || std::find(t.modes.begin(), t.modes.end(), mode) != t.modes.end();
  }
};

RunLoop::RunLoop() : clock_(SystemClock::shared()), impl_(std::make_unique<Impl>()) {
  // Non-blocking, so the read that drains it cannot stall a pass.
  impl_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wakeFd < 0) Logger::log(LogLevel::Error, "RunLoop: eventfd failed");
}

RunLoop::~RunLoop() {
  // The source polls wakeFd and points back at this loop, so it has to go before the descriptor is
  // closed.
  integrateGlibMainContext(nullptr);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

// Acquires the new context before letting go of the old one, so a refusal (another thread owns it)
// returns false and leaves the present integration untouched. Null just detaches.
bool RunLoop::integrateGlibMainContext(GMainContext* context) {
  if (context == impl_->glib) return true;
  if (context && !g_main_context_acquire(context)) return false;
  if (impl_->source) {
    g_source_destroy(impl_->source);
    g_source_unref(impl_->source);
    impl_->source = nullptr;
  }
  if (impl_->glib) {
    g_main_context_release(impl_->glib);
    g_main_context_unref(impl_->glib);
  }
  impl_->glib = context ? g_main_context_ref(context) : nullptr;
  if (context) {
    GSource* source = g_source_new(&GlibLoopSource::funcs, sizeof(GlibLoopSource));
    auto* self = reinterpret_cast<GlibLoopSource*>(source);
    self->loop = this;
    // g_source_new returns zeroed memory and runs no constructors, so the vector is built in place
    // here and destroyed in finalize.
    new (&self->tags) std::vector<gpointer>();
    g_source_set_name(source, "Platform::RunLoop");
    // Without this GLib would block the source while its dispatch runs, and a GLib loop nested in
    // one of our callbacks would not deliver this loop.
    g_source_set_can_recurse(source, TRUE);
    self->wakeTag = g_source_add_unix_fd(source, impl_->wakeFd, G_IO_IN);
    g_source_attach(source, context);
    impl_->source = source;
  }
  return true;
}

GSourceFuncs GlibLoopSource::funcs = {GlibLoopSource::prepare, GlibLoopSource::check,
                                      GlibLoopSource::dispatch, GlibLoopSource::finalize, nullptr,
                                      nullptr};

// True when the current GLib iteration was not started by deliverOnePass. A pass at depth 0
// records 0, so prepare at depth 0 is the loop's own. A GLib callback of that pass that iterates
// the context does so at depth 1, and 0 != 1 makes it foreign.
bool GlibLoopSource::foreign(RunLoop& loop) {
  const auto& own = loop.impl_->ownGlibDepths;
  return own.empty() || own.back() != g_main_depth();
}

gboolean GlibLoopSource::prepare(GSource* s, gint* timeout) {
  auto* self = reinterpret_cast<GlibLoopSource*>(s);
  RunLoop& loop = *self->loop;
  *timeout = -1;
  // Dropping and re-adding the descriptors picks up watches added, changed or removed since the
  // last iteration. In the loop's own pass none are added back, as deliverOnePass polls the
  // watches itself.
  for (gpointer tag : self->tags) g_source_remove_unix_fd(s, tag);
  self->tags.clear();
  if (!foreign(loop)) return FALSE;
  for (const auto& [id, w] : loop.impl_->watches) {
    if (w->busy > 0 || w->events == 0) continue;
    // The bits are cast without translation, here and in deliverOnePass, so the kWatch values must
    // equal the matching GIOCondition and poll bits.
    self->tags.push_back(g_source_add_unix_fd(s, w->fd, static_cast<GIOCondition>(w->events)));
  }
  return due(loop, timeout);
}

// Returns true if something can be delivered now, else sets the timeout in milliseconds, or -1 for
// no limit. A timer 0.0123 s away gives 13: rounding up avoids waking just before it is due.
bool GlibLoopSource::due(RunLoop& loop, gint* timeout) {
  *timeout = -1;
  if (loop.hasQueuedWork()) return true;
  const RunLoopMode mode = loop.currentMode();
  const double clockNow = loop.now();
  const double realNow = monotonicNow();
  double wait = -1;
  for (const auto& [id, t] : loop.impl_->timers) {
    if (!RunLoop::Impl::eligible(t, mode)) continue;
    double due = t.due - (t.realTime ? realNow : clockNow);
    // Time left on a manual clock says nothing about real time, so sleep a slice and look again.
    if (!t.realTime && loop.clock().isManual() && due > 0) due = kManualClockSlice;
    // A negative wait means no eligible timer has been seen yet, which is why overdue timers are
    // clamped to 0.
    wait = wait < 0 ? std::max(0.0, due) : std::min(wait, std::max(0.0, due));
  }
  if (wait == 0) return true;
  if (wait > 0) *timeout = static_cast<gint>(std::ceil(std::min(wait, 3600.0) * 1000.0));
  return false;
}

gboolean GlibLoopSource::check(GSource* s) {
  auto* self = reinterpret_cast<GlibLoopSource*>(s);
  if (!foreign(*self->loop)) return FALSE;
  if (g_source_query_unix_fd(s, self->wakeTag) != 0) return TRUE;
  for (gpointer tag : self->tags) {
    if (g_source_query_unix_fd(s, tag) != 0) return TRUE;
  }
  // Time has passed in the poll, so timers and the queue are looked at again.
  gint timeout = -1;
  return due(*self->loop, &timeout);
}

gboolean GlibLoopSource::dispatch(GSource* s, GSourceFunc, gpointer) {
  auto* self = reinterpret_cast<GlibLoopSource*>(s);
  RunLoop& loop = *self->loop;
  // GLib has already waited, hence the zero timeout. It is also in the middle of an iteration, so
  // the pass must not run GLib's steps itself.
  loop.deliverOnePass(0, loop.currentMode(), false);
  return G_SOURCE_CONTINUE;
}

void GlibLoopSource::finalize(GSource* s) {
  auto* self = reinterpret_cast<GlibLoopSource*>(s);
  using Tags = std::vector<gpointer>;
  self->tags.~Tags();
}

GMainContext* RunLoop::glibMainContext() const { return impl_->glib; }

RunLoop* RunLoop::createForThisThread() { return new RunLoop(); }

RunLoop& RunLoop::main() {
  static RunLoop* const loop = createForThisThread();  // lives until the process ends
  return *loop;
}

// The initial thread shares main(), so work from performOnMainThread reaches the loop that thread
// runs. Other threads get a loop that is destroyed when they exit.
RunLoop& RunLoop::current() {
  if (isInitialThread()) return main();
  thread_local std::unique_ptr<RunLoop> loop(createForThisThread());
  return *loop;
}

void RunLoop::performOnMainThread(Callback fn) { main().post(std::move(fn)); }

// Null selects the shared system clock. Due times already stored are not converted; they are
// compared with the new clock as they stand.
void RunLoop::setClock(std::shared_ptr<Clock> clock) {
  clock_ = clock ? std::move(clock) : SystemClock::shared();
}

RunLoopMode RunLoop::currentMode() const {
  return frames_.empty() ? RunLoopMode::Default : frames_.back()->mode;
}

// Marks the innermost run alone. runUntil reads the flag between passes, so the current pass
// completes first.
void RunLoop::stop() {
  if (!frames_.empty()) frames_.back()->stopRequested = true;
}

TimerHandle RunLoop::addTimer(std::string name, double seconds, Callback fn) {
  std::uint64_t id = impl_->nextId++;
  impl_->timers[id] = Impl::Timer{std::move(name), now() + std::max(0.0, seconds), false, {}, std::move(fn)};
  return TimerHandle{id};
}

TimerHandle RunLoop::addRealTimeTimer(std::string name, double seconds, Callback fn) {
  std::uint64_t id = impl_->nextId++;
  impl_->timers[id] =
      Impl::Timer{std::move(name), monotonicNow() + std::max(0.0, seconds), true, {}, std::move(fn)};
  return TimerHandle{id};
}

TimerHandle RunLoop::performAfter(double delay, Callback fn, std::initializer_list<RunLoopMode> modes) {
  return performAfter(delay, std::move(fn), std::vector<RunLoopMode>(modes));
}

// An empty list becomes Default only, unlike addTimer, whose empty list makes the timer eligible
// in every mode.
TimerHandle RunLoop::performAfter(double delay, Callback fn, const std::vector<RunLoopMode>& modes) {
  std::uint64_t id = impl_->nextId++;
  std::vector<RunLoopMode> m = modes.empty() ? std::vector<RunLoopMode>{RunLoopMode::Default} : modes;
  impl_->timers[id] = Impl::Timer{"performAfter", now() + std::max(0.0, delay), false, std::move(m), std::move(fn)};
  return TimerHandle{id};
}

// False once the timer has started firing, since its entry is erased before the callback runs.
bool RunLoop::cancelTimer(TimerHandle handle) { return impl_->timers.erase(handle.id) > 0; }

std::size_t RunLoop::cancelTimers(std::string_view name) {
  std::size_t n = 0;
  for (auto it = impl_->timers.begin(); it != impl_->timers.end();) {
    if (it->second.name == name) {
      it = impl_->timers.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

bool RunLoop::isTimerPending(TimerHandle handle) const { return impl_->timers.count(handle.id) > 0; }

// Gives -1 for an unknown handle. An overdue timer is negative too, so isTimerPending is what
// tells them apart.
double RunLoop::timerRemaining(TimerHandle handle) const {
  auto it = impl_->timers.find(handle.id);
  if (it == impl_->timers.end()) return -1;
  return it->second.due - (it->second.realTime ? monotonicNow() : now());
}

bool RunLoop::hasQueuedWork() const {
  std::lock_guard<std::mutex> lock(impl_->queueMutex);
  return !impl_->queue.empty();
}

std::size_t RunLoop::timerCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [id, t] : impl_->timers) n += t.name == name ? 1 : 0;
  return n;
}

// Looks at timers of all modes. Overdue ones are clamped to 0, which keeps them distinct from -1
// for no timers.
double RunLoop::secondsUntilNextTimer() const {
  if (impl_->timers.empty()) return -1;
  const double clockNow = now();
  const double realNow = monotonicNow();
  double next = std::numeric_limits<double>::infinity();
  for (const auto& [id, t] : impl_->timers) next = std::min(next, t.due - (t.realTime ? realNow : clockNow));
  return std::max(0.0, next);
}

// Both -1 (no timers) and a positive wait count as idle; watches are not considered.
bool RunLoop::isIdle() const { return !hasQueuedWork() && secondsUntilNextTimer() != 0.0; }

void RunLoop::post(Callback fn) {
  {
    std::lock_guard<std::mutex> lock(impl_->queueMutex);
    impl_->queue.push_back(std::move(fn));
  }
  // Wake after the push and outside the lock, so the woken loop finds the callback queued and need
  // not wait for the mutex.
  wakeUp();
}

void RunLoop::wakeUp() {
  if (impl_->wakeFd < 0) return;
  std::uint64_t one = 1;
  // Repeated wakes add up in the eventfd's counter and are drained by one read. If the counter is
  // full the write fails, but the descriptor is readable already.
  ssize_t ignored = ::write(impl_->wakeFd, &one, sizeof one);
  (void)ignored;
}

WatchHandle RunLoop::watchFd(int fd, unsigned events, FdCallback fn) {
  if (fd < 0 || !fn) return {};
  std::uint64_t id = impl_->nextId++;
  auto w = std::make_shared<Impl::Watch>();
  w->fd = fd;
  // With no bits left the watch stays registered but is not polled until updateWatch sets some.
  w->events = events & (kWatchReadable | kWatchWritable);
  w->fn = std::move(fn);
  impl_->watches[id] = std::move(w);
  return WatchHandle{id};
}

bool RunLoop::updateWatch(WatchHandle handle, unsigned events) {
  auto it = impl_->watches.find(handle.id);
  if (it == impl_->watches.end()) return false;
  it->second->events = events & (kWatchReadable | kWatchWritable);
  return true;
}

bool RunLoop::removeWatch(WatchHandle handle) { return impl_->watches.erase(handle.id) > 0; }

// Waits at most the given time, then delivers what is ready once. Callbacks may run the loop again
// from inside, so state they could change is copied or looked up afresh before use.
bool RunLoop::deliverOnePass(double realTimeoutSeconds, RunLoopMode mode, bool withGlib) {
  Impl& im = *impl_;
  bool delivered = false;

  // How long to wait: until the next eligible timer, the caller's limit, or at once when work
  // is already queued.
  double timeout = std::max(0.0, realTimeoutSeconds);
  const double clockNow = now();
  const double realNow = monotonicNow();
  for (const auto& [id, t] : im.timers) {
    if (!Impl::eligible(t, mode)) continue;
    double wait = t.due - (t.realTime ? realNow : clockNow);
    if (!t.realTime && clock_->isManual() && wait > 0) wait = kManualClockSlice;
    timeout = std::min(timeout, std::max(0.0, wait));
  }
  {
    std::lock_guard<std::mutex> lock(im.queueMutex);
    // A post arriving after this check is not missed, because its eventfd write ends the poll.
    if (!im.queue.empty()) timeout = 0;
  }

  // GLib's part of the pass: its sources say whether one is ready, which descriptors to watch
  // and how long the wait may be. Each pass (a nested one too) has its own descriptor list, as
  // the context's check wants the list its query gave.
  GMainContext* const glib = withGlib ? im.glib : nullptr;
  gint glibPriority = 0;
  std::vector<GPollFD> glibFds;
  if (glib) {
    g_main_context_ref(glib);  // a callback may integrate another context meanwhile
    im.ownGlibDepths.push_back(g_main_depth());
    if (g_main_context_prepare(glib, &glibPriority)) timeout = 0;
    gint glibTimeout = -1;
    glibFds.resize(8);
    for (;;) {
      // Returns the number of descriptors needed, which may exceed the buffer. With 8 slots and a
      // result of 11, the list grows to 11 and is queried again; a result of 3 shrinks it and ends
      // the loop.
      const gint n = g_main_context_query(glib, glibPriority, &glibTimeout, glibFds.data(),
                                          static_cast<gint>(glibFds.size()));
      const bool fits = static_cast<std::size_t>(n) <= glibFds.size();
      glibFds.resize(static_cast<std::size_t>(n));
      if (fits) break;
    }
    if (glibTimeout >= 0) timeout = std::min(timeout, glibTimeout / 1000.0);
  }

  std::vector<pollfd> fds;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Impl::Watch>>> polled;
  fds.reserve(1 + im.watches.size() + glibFds.size());
  // The layout matters below: slot 0 is the wake-up descriptor, watches start at slot 1 in the
  // order of polled, and GLib's follow from glibFirst.
  fds.push_back(pollfd{im.wakeFd, POLLIN, 0});
  for (const auto& [id, w] : im.watches) {
    if (w->busy > 0 || w->events == 0) continue;
    fds.push_back(pollfd{w->fd, static_cast<short>(w->events), 0});
    polled.emplace_back(id, w);
  }
  const std::size_t glibFirst = fds.size();
  for (const GPollFD& g : glibFds) fds.push_back(pollfd{g.fd, static_cast<short>(g.events), 0});
  // Rounded up, so 0.0004 s waits 1 ms instead of spinning at 0. The one-hour cap keeps the value
  // within int.
  const int ms = static_cast<int>(std::ceil(std::min(timeout, 3600.0) * 1000.0));
  int ready = ::poll(fds.data(), fds.size(), ms);
  // A signal is no error. Either way the pass goes on to timers and queued work.
  if (ready < 0 && errno != EINTR) {
    Logger::log(LogLevel::Error, "RunLoop: poll failed");
  }

  if (glib) {
    for (std::size_t i = 0; i < glibFds.size(); ++i) {
      glibFds[i].revents = ready > 0 ? static_cast<gushort>(fds[glibFirst + i].revents) : 0;
    }
    if (g_main_context_check(glib, glibPriority, glibFds.data(), static_cast<gint>(glibFds.size()))) {
      g_main_context_dispatch(glib);
      delivered = true;
    }
    // Popped after dispatch, so GLib iterations started by its callbacks were compared with this
    // depth. Watches, timers and queued work run after it is gone.
    im.ownGlibDepths.pop_back();
    g_main_context_unref(glib);
  }

  if (ready > 0) {
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      // Drained before the queue is taken, so a post landing after the swap leaves the descriptor
      // readable for the next pass.
      ssize_t ignored = ::read(im.wakeFd, &count, sizeof count);
      (void)ignored;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const short rev = fds[i + 1].revents;
      if (rev == 0) continue;
      auto& [id, w] = polled[i];
      if (im.watches.count(id) == 0) continue;  // removed by an earlier callback
      unsigned bits = 0;
      if (rev & POLLIN) bits |= kWatchReadable;
      if (rev & POLLOUT) bits |= kWatchWritable;
      // Errors also report the requested bits: a hang-up on a watch for reading gives kWatchError
      // and kWatchReadable, so a callback that tests just for readable still acts.
      if (rev & (POLLERR | POLLHUP | POLLNVAL)) bits |= kWatchError | w->events;
      FdCallback fn = w->fn;  // the watch may be removed while its callback runs
      ++w->busy;
      // Lowers the count even if the callback throws. The entry in polled keeps the watch alive
      // until then.
      struct Done {
        Impl::Watch& w;
        ~Done() { --w.busy; }
      } done{*w};
      fn(w->fd, bits);
      delivered = true;
    }
  }

  // Timers due now, earliest first. Each is removed before it runs, so a nested run never fires
  // it again and its handle reads as not pending inside the callback.
  std::vector<std::pair<double, std::uint64_t>> due;
  // Read again, since the wait and the callbacks above took time.
  const double clockAfter = now();
  const double realAfter = monotonicNow();
  // Ids are collected first because callbacks may add or erase timers, which would upset this
  // iteration. The lookup below skips those cancelled or fired meanwhile.
  for (const auto& [id, t] : im.timers) {
    if (!Impl::eligible(t, mode)) continue;
    if (t.due <= (t.realTime ? realAfter : clockAfter)) due.emplace_back(t.due, id);
  }
  // Equal due times fall back to the id, so timers 3 and 7 both due at 5.0 run in the order they
  // were added.
  std::sort(due.begin(), due.end());
  for (const auto& [when, id] : due) {
    auto it = im.timers.find(id);
    if (it == im.timers.end()) continue;
    Callback fn = std::move(it->second.fn);
    im.timers.erase(it);
    if (fn) fn();
    delivered = true;
  }

  // Work queued before this point; work queued meanwhile waits for the next pass.
  std::deque<Callback> work;
  {
    std::lock_guard<std::mutex> lock(im.queueMutex);
    // Swapping under the lock lets the callbacks run without it, so they can post.
    work.swap(im.queue);
  }
  while (!work.empty()) {
    Callback fn = std::move(work.front());
    work.pop_front();
    if (fn) fn();
    delivered = true;
  }
  return delivered;
}

// The predicate is tested before the stop flag, so Finished wins when both hold. The frame lives
// on this stack, and the guard removes it on every way out, exceptions included.
RunResult RunLoop::runUntil(double deadline, const std::function<bool()>& until, RunLoopMode mode) {
  Frame frame;
  frame.mode = mode;
  frames_.push_back(&frame);
  struct Pop {
    std::vector<Frame*>& frames;
    ~Pop() { frames.pop_back(); }
  } pop{frames_};

  const bool manual = clock_->isManual();
  // A manual clock may stand still, so real time bounds the run too: a deadline 2 s ahead ends it
  // after about 2 real seconds.
  const double realEnd = monotonicNow() + std::max(0.0, deadline - now());
  for (;;) {
    if (until && until()) return RunResult::Finished;
    if (frame.stopRequested) return RunResult::Stopped;
    const double remaining = deadline - now();
    const double realRemaining = realEnd - monotonicNow();
    // Once the deadline has passed, one last pass without waiting still delivers what came due
    // meanwhile (a clock moved by another thread can pass the deadline and a timer together).
    const bool expired = remaining <= 0 || (manual && realRemaining <= 0);
    // With 2 s left this is 0.01 on a manual clock and 2.0 otherwise.
    double wait = expired ? 0.0 : (manual ? std::min(realRemaining, kManualClockSlice) : remaining);
    deliverOnePass(wait, mode);
    if (expired) {
      // The last pass may have met the condition or asked for a stop, and either outranks
      // TimedOut.
      if (until && until()) return RunResult::Finished;
      if (frame.stopRequested) return RunResult::Stopped;
      return RunResult::TimedOut;
    }
  }
}

RunResult RunLoop::runFor(double seconds, const std::function<bool()>& until, RunLoopMode mode) {
  return runUntil(now() + seconds, until, mode);
}

}  // namespace Platform
