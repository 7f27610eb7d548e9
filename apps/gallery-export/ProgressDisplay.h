// The progress of a batch upload on standard error: a bar redrawn in place on a terminal, one
// plain line per item otherwise (logs, pipes, tests).
//
// Threading: main thread only. The display owns nothing but its counters.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace gallery_export {

// "0 B", "999 B", "1.5 kB", "12.3 MB", "1.0 GB" (powers of 1000, one decimal above bytes).
std::string formatBytes(std::uint64_t bytes);
// A transfer rate: formatBytes of bytes per second followed by "/s"; "-" when no time has passed.
std::string formatRate(std::uint64_t bytes, double seconds);

// One state of the batch, as both forms print it.
struct ProgressState {
  std::uint32_t done = 0;       // items finished (uploaded or failed)
  std::uint32_t total = 0;      // items in the batch
  std::uint32_t failed = 0;     // items the service refused
  std::uint64_t bytes = 0;      // bytes of the finished items
  double seconds = 0;           // since the batch started
};

// The terminal form: "[#######-------] 2/4 items  1.2 MB  850.0 kB/s" with a bar `width`
// characters wide (at least 1), and ", 1 failed" when items failed.
std::string progressBar(const ProgressState& state, int width);
// The plain form for one finished item of `itemBytes`:
// "uploaded 2/4: NAME (350.0 kB; 1.2 MB so far, 850.0 kB/s)" or "failed 2/4: NAME (REASON)".
std::string progressLine(const ProgressState& state, const std::string& name, std::uint64_t itemBytes,
                         bool ok, const std::string& reason);

class ProgressDisplay {
 public:
  // `terminal`: redraw a bar in place; else print plain lines. `now` gives seconds (monotonic).
  ProgressDisplay(std::ostream& out, bool terminal, std::function<double()> now);

  void begin(std::uint32_t total);
  // One item finished; `reason` is shown for a failed item.
  void itemFinished(const std::string& name, std::uint64_t bytes, bool ok, const std::string& reason);
  // Ends the bar's line (terminal form); nothing in the plain form.
  void end();
  // Prints a message line without breaking the bar.
  void message(const std::string& text);

  const ProgressState& state() const { return state_; }

 private:
  void draw();

  std::ostream& out_;
  bool terminal_;
  std::function<double()> now_;
  double start_ = 0;
  bool barShown_ = false;
  ProgressState state_;
};

}  // namespace gallery_export
