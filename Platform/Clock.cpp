/*
 * Reads wall time as seconds since the Unix epoch and moves a manual clock forward atomically.
 */
#include "Platform/Clock.h"

#include <ctime>

namespace Platform {

double SystemClock::now() const {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::shared_ptr<SystemClock> SystemClock::shared() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

void ManualClock::advance(double seconds) {
  // Written as a negation so that NaN is ignored too.
  if (!(seconds > 0)) return;
  double current = now_.load();
  // A failed exchange reloads current, so concurrent advances add up.
  while (!now_.compare_exchange_weak(current, current + seconds)) {
  }
}

}  // namespace Platform
