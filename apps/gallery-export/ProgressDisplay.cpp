/*
 * Turns upload counts, bytes and elapsed time into text, and writes it to a stream as a bar
 * redrawn in place on a terminal, or as plain lines elsewhere. The free functions only build
 * strings; the display holds the last state, which update() stores and draw() and message() print
 * from. Whether a bar is on screen is tracked so that other text can clear it first and put it
 * back after.
 */
#include "ProgressDisplay.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

namespace gallery_export {

namespace {
constexpr int kBarWidth = 30;
}  // namespace

std::string formatBytes(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  // 999,950 bytes start as 999.95 kB, which would round to 1000.0, so they print as "1.0 MB".
  std::size_t unit = 0;
  // Move up a unit while the value would print as 1000.0 or more.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string formatRate(std::uint64_t bytes, double seconds) {
  if (!(seconds > 0)) return "-";
  const double perSecond = static_cast<double>(bytes) / seconds;
  return formatBytes(static_cast<std::uint64_t>(perSecond)) + "/s";
}

std::string formatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e7) return "-";
  // Rounding comes before the split, so 59.6 seconds gives "1:00" and not "0:60".
  const auto total = static_cast<std::uint64_t>(std::llround(seconds));
  const std::uint64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

// Extrapolates the average time per finished item: 10 of 40 done in 30 seconds leaves 90. A result
// of -1 means no estimate, and tail() then omits it.
double secondsLeft(const ProgressState& state) {
  if (state.done == 0 || !(state.seconds > 0) || state.done > state.total) return -1;
  return state.seconds / state.done * (state.total - state.done);
}

namespace {
std::string tail(const ProgressState& state) {
  std::string text;
  const double left = secondsLeft(state);
  if (left >= 0 && state.done < state.total) text += fmt::format("  {} left", formatDuration(left));
  if (state.failed) text += fmt::format(", {} failed", state.failed);
  return text;
}
}  // namespace

std::string progressBar(const ProgressState& state, int width) {
  width = std::max(width, 1);
  const std::uint32_t total = std::max<std::uint32_t>(state.total, 1);
  const std::uint32_t done = std::min(state.done, total);
  // The product is taken in 64 bits so large counts cannot overflow. Division rounds down, so the
  // bar is full only when done reaches total: 39 of 40 at width 30 fills 29.
  const int filled = static_cast<int>(static_cast<std::uint64_t>(done) * static_cast<std::uint64_t>(width) / total);
  // Appended piece by piece: `"[" + std::string(...)` inlines into a copy that GCC 12 at -O3
  // takes for an overlapping one (a false -Wrestrict warning).
  std::string bar;
  bar.reserve(static_cast<std::size_t>(width) + 2);
  bar.push_back('[');
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(width - filled), '-');
  bar.push_back(']');
  return fmt::format("{} {}/{} items  {}  {}{}", bar, state.done, state.total, formatBytes(state.bytes),
                     formatRate(state.bytes, state.seconds), tail(state));
}

std::string progressLine(const ProgressState& state) {
  std::string extra = tail(state);
  // The tail opens with two spaces when it has an estimate, but with a comma when it has only
  // failures; just the first form needs changing here.
  if (!extra.empty() && extra.rfind("  ", 0) == 0) extra = ", " + extra.substr(2);
  return fmt::format("uploaded {}/{} items ({}, {}{})", state.done, state.total, formatBytes(state.bytes),
                     formatRate(state.bytes, state.seconds), extra);
}

ProgressDisplay::ProgressDisplay(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

void ProgressDisplay::phase(const std::string& text) {
  if (quiet_ || text.empty() || text == phase_) return;
  phase_ = text;
  if (started_ && terminal_) {
    draw();
    return;
  }
  message(text);
}

void ProgressDisplay::update(const ProgressState& state) {
  if (quiet_) {
    state_ = state;
    return;
  }
  const bool first = !started_;
  // Must be compared before state_ is overwritten below. Without a terminal, progress in bytes
  // alone prints nothing.
  const bool grew = state.done > state_.done || state.failed != state_.failed;
  const bool changed = first || !(state == state_);
  started_ = true;
  state_ = state;
  if (terminal_) {
    if (changed || !barShown_) draw();
  } else if (grew) {
    clearBar();
    out_ << progressLine(state_) << '\n' << std::flush;
  }
}

void ProgressDisplay::end() {
  if (terminal_ && barShown_) out_ << '\n' << std::flush;
  barShown_ = false;
  started_ = false;
  phase_.clear();
}

// Leaves barShown_ set, which is how message() knows to redraw the bar.
void ProgressDisplay::clearBar() {
  if (terminal_ && barShown_) out_ << "\r\033[K";
}

void ProgressDisplay::pause() {
  clearBar();
  out_ << std::flush;
  // Makes the next update() draw again even if the state is unchanged.
  barShown_ = false;
}

void ProgressDisplay::message(const std::string& text) {
  clearBar();
  out_ << text << '\n';
  if (terminal_ && barShown_) out_ << progressBar(state_, kBarWidth);
  out_ << std::flush;
}

void ProgressDisplay::draw() {
  out_ << "\r\033[K" << progressBar(state_, kBarWidth) << std::flush;
  barShown_ = true;
}

}  // namespace gallery_export
