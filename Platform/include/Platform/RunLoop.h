#pragma once
// A per-thread event loop: one-shot timers, delayed performs with run modes, file-descriptor
// watches (used by the HTTP stream) and work queued from other threads.
//
// Threading: each thread has its own loop (RunLoop::current()). Every method except post(),
// performOnMainThread() and wakeUp() must be called on the loop's own thread; callbacks run on
// that thread, inside runUntil()/runFor(). Runs nest: a callback may call runUntil() again, and
// the nested run delivers timers, fd events and queued work just as the outer one does (the
// callback that is running is not re-entered for the same event).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.h"

// GLib's main context, named without including GLib's headers.
extern "C" {
typedef struct _GMainContext GMainContext;
}

namespace Platform {

// Run modes. Timers, fd events and queued work are delivered in every mode; performAfter() work
// only in the modes it was registered for.
enum class RunLoopMode { Default, ModalPanel };

// Names a timer or delayed perform. Zero is "no timer".
struct TimerHandle {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  friend bool operator==(TimerHandle a, TimerHandle b) { return a.id == b.id; }
};

// Names an fd watch. Zero is "no watch".
struct WatchHandle {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
};

// Why a run returned.
enum class RunResult {
  Finished,  // the predicate became true
  Stopped,   // stop() was called for this run
  TimedOut,  // the deadline passed
};

// Bits for watchFd(); the same values as poll(2)'s POLLIN / POLLOUT.
constexpr unsigned kWatchReadable = 0x001;
constexpr unsigned kWatchWritable = 0x004;
constexpr unsigned kWatchError = 0x008;  // reported only, never requested

class RunLoop {
 public:
  using Callback = std::function<void()>;
  using FdCallback = std::function<void(int fd, unsigned readyEvents)>;

  // The calling thread's loop, created on first use and destroyed with the thread.
  static RunLoop& current();

  // The loop of the process's initial thread (safe to call from any thread).
  static RunLoop& main();

  // Queues fn for the main thread's loop and wakes it. Thread-safe.
  static void performOnMainThread(Callback fn);

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // The clock that timers and deadlines use (the system clock unless set). Tests set a
  // ManualClock before scheduling anything; changing clocks moves no timer.
  void setClock(std::shared_ptr<Clock> clock);
  Clock& clock() const { return *clock_; }
  double now() const { return clock_->now(); }

  // Runs until the clock reaches `deadline` (seconds since 1970), stop() is called for this run,
  // or `until` (checked on entry and after every pass of deliveries) returns true. With a manual
  // clock the run also ends after (deadline - now at entry) seconds of real time, so it never
  // hangs; advance the clock to make timers fire. A deadline already past still delivers what is
  // ready at once, then returns TimedOut.
  RunResult runUntil(double deadline, const std::function<bool()>& until = {},
                     RunLoopMode mode = RunLoopMode::Default);
  RunResult runFor(double seconds, const std::function<bool()>& until = {},
                   RunLoopMode mode = RunLoopMode::Default);

  // Ends the innermost run in progress on this loop (no effect when none is running).
  void stop();

  // Depth of nested runs in progress (0 outside any run).
  int runDepth() const { return static_cast<int>(frames_.size()); }

  // The mode of the innermost run (Default outside any run).
  RunLoopMode currentMode() const;

  // One-shot timer: fn runs once, `seconds` from now by this loop's clock, in any mode. The name
  // (may be empty) is for logs and cancelTimers(). The handle stays valid until the timer fires
  // or is cancelled.
  TimerHandle addTimer(std::string name, double seconds, Callback fn);

  // One-shot timer on the monotonic real-time clock, whatever clock is set. For transport
  // drivers (libcurl's own timeouts) that must keep real time under a manual clock.
  TimerHandle addRealTimeTimer(std::string name, double seconds, Callback fn);

  // Cancels a pending timer or perform. Returns false when it already fired or never existed.
  bool cancelTimer(TimerHandle handle);
  // Cancels every pending timer with this name; returns how many.
  std::size_t cancelTimers(std::string_view name);
  bool isTimerPending(TimerHandle handle) const;
  // Seconds until the timer is due (negative when overdue); -1 when not pending.
  double timerRemaining(TimerHandle handle) const;

  // ---- What is waiting (for tests that check that nothing more happens) ----------------------
  // Whether work queued with post() waits for the next pass. Thread-safe.
  bool hasQueuedWork() const;
  // Pending timers and delayed performs with this name.
  std::size_t timerCount(std::string_view name) const;
  // Seconds until the earliest pending timer or perform is due (0 when one is overdue), each by
  // its own clock; -1 when none is pending.
  double secondsUntilNextTimer() const;
  // Nothing is ready to run without waiting: no queued work and no timer or perform due now.
  // (An fd becoming ready cannot be foreseen; a caller that owns no fd watch needs no such care.)
  bool isIdle() const;

  // Delayed perform: like a timer, but delivered only by runs in one of `modes`.
  TimerHandle performAfter(double delay, Callback fn,
                           std::initializer_list<RunLoopMode> modes = {RunLoopMode::Default});
  TimerHandle performAfter(double delay, Callback fn, const std::vector<RunLoopMode>& modes);

  // Queues fn to run on this loop's thread at its next pass (any mode). Thread-safe.
  void post(Callback fn);
  // Wakes a waiting run without queueing anything. Thread-safe.
  void wakeUp();

  // Watches fd for the requested events (kWatchReadable | kWatchWritable); fn gets the ready
  // bits (errors and hang-ups are reported as kWatchError together with the requested bits).
  // The loop never closes fd. Remove the watch before closing the fd.
  WatchHandle watchFd(int fd, unsigned events, FdCallback fn);
  bool updateWatch(WatchHandle handle, unsigned events);
  bool removeWatch(WatchHandle handle);

  // ---- GLib ----------------------------------------------------------------------------------
  // Delivers `context` in every pass of every run of this loop, nested runs included: each pass
  // prepares the context, polls its descriptors together with the loop's own, waits no longer
  // than its sources' timeouts, then checks and dispatches it. A program with a window hands the
  // default context here once, so window events are delivered wherever the code waits. The loop
  // acquires the context (it must not be owned by another thread: false then, and nothing
  // changes) and holds a reference until another context or nullptr is set or the loop ends.
  // Without a context a pass is exactly the loop's own poll. The other way round, when GLib's
  // own loop iterates the context (a GtkApplication's run), a source attached to it delivers
  // this loop's timers, fd events and queued work as a pass of the current mode would.
  bool integrateGlibMainContext(GMainContext* context);
  GMainContext* glibMainContext() const;

 private:
  struct Impl;
  struct Frame {
    bool stopRequested = false;
    RunLoopMode mode = RunLoopMode::Default;
  };
  RunLoop();
  static RunLoop* createForThisThread();
  bool deliverOnePass(double realTimeoutSeconds, RunLoopMode mode, bool withGlib = true);
  friend struct GlibLoopSource;

  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Impl> impl_;
  std::vector<Frame*> frames_;
};

}  // namespace Platform
