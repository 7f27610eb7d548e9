#pragma once
// Wall-clock time as seconds since 1970, behind an interface so tests can drive time by hand.

#include <atomic>
#include <memory>

namespace Platform {

// A source of the current time. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  // Seconds since 1970-01-01 00:00:00 UTC (fractional).
  virtual double now() const = 0;

  // True when time only moves when someone calls advance() (see ManualClock). A run loop on such
  // a clock never sleeps for long in real time: it re-checks the clock in short real-time slices.
  virtual bool isManual() const { return false; }
};

// The system's real-time clock (CLOCK_REALTIME).
class SystemClock final : public Clock {
 public:
  double now() const override;

  // The process-wide instance, used by run loops unless a test installs another clock.
  static std::shared_ptr<SystemClock> shared();
};

// A clock that stands still until advanced. Tests set it on a RunLoop (RunLoop::setClock), then
// advance() it and run the loop: timers due by the new time fire, nothing waits real time.
// advance()/set() may be called from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1.0e9) : now_(start) {}

  double now() const override { return now_.load(); }
  bool isManual() const override { return true; }

  // REQUIRES: seconds >= 0 (a negative step is ignored).
  void advance(double seconds);
  void set(double secondsSince1970) { now_.store(secondsSince1970); }

 private:
  std::atomic<double> now_;
};

}  // namespace Platform
