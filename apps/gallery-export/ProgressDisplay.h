// The progress of an export on standard error: a bar redrawn in place on a terminal, plain lines
// otherwise (logs, pipes, tests), so that piped output never holds a half-drawn bar.
//
// The display is fed snapshots of the export (update) by whoever watches it; it draws a line only
// when something it shows has changed. Messages printed through it (message) never break the bar.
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
// A duration as "M:SS" or "H:MM:SS"; "-" when not finite or negative.
std::string formatDuration(double seconds);

// One state of the batch, as both forms print it.
struct ProgressState {
  std::uint32_t done = 0;       // items finished (uploaded or failed)
  std::uint32_t total = 0;      // items in the batch
  std::uint32_t failed = 0;     // items the service refused
  std::uint64_t bytes = 0;      // bytes of the finished items
  double seconds = 0;           // since the batch started
  bool operator==(const ProgressState&) const = default;
};

// Time left, from the pace of the finished items; negative when it cannot be told yet.
double secondsLeft(const ProgressState& state);

// The terminal form: "[#######-------] 2/4 items  1.2 MB  850.0 kB/s  0:03 left" with a bar
// `width` characters wide (at least 1), and ", 1 failed" when items failed.
std::string progressBar(const ProgressState& state, int width);
// The plain form: "uploaded 2/4 items (1.2 MB, 850.0 kB/s, 0:03 left)", with ", 1 failed".
std::string progressLine(const ProgressState& state);

class ProgressDisplay {
 public:
  // `terminal`: redraw a bar in place; else print plain lines.
  ProgressDisplay(std::ostream& out, bool terminal);

  // A phase without counts ("Signing in...", "Finishing up"): printed once when it changes.
  void phase(const std::string& text);
  // The batch as it stands now. The plain form prints a line each time `done` grows.
  void update(const ProgressState& state);
  // Ends the bar's line (terminal form); nothing in the plain form.
  void end();
  // Takes the bar off its line (a prompt follows); the next update draws it again.
  void pause();
  // Prints a message line without breaking the bar.
  void message(const std::string& text);

  // Quiet: phases and the bar are not shown; messages still are.
  void setQuiet(bool quiet) { quiet_ = quiet; }

  bool terminal() const { return terminal_; }
  const ProgressState& state() const { return state_; }

 private:
  void draw();
  void clearBar();
  bool quiet_ = false;

  std::ostream& out_;
  bool terminal_;
  bool barShown_ = false;
  bool started_ = false;
  std::string phase_;
  ProgressState state_;
};

}  // namespace gallery_export
