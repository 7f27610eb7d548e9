#include "ProgressDisplay.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

namespace gallery_export {

std::string formatBytes(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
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

std::string progressBar(const ProgressState& state, int width) {
  width = std::max(width, 1);
  const std::uint32_t total = std::max<std::uint32_t>(state.total, 1);
  const std::uint32_t done = std::min(state.done, total);
  const int filled = static_cast<int>(static_cast<std::uint64_t>(done) * static_cast<std::uint64_t>(width) / total);
  // Appended piece by piece: `"[" + std::string(...)` inlines into a copy that GCC 12 at -O3
  // takes for an overlapping one (a false -Wrestrict warning).
  std::string bar;
  bar.reserve(static_cast<std::size_t>(width) + 2);
  bar.push_back('[');
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(width - filled), '-');
  bar.push_back(']');
  std::string line = fmt::format("{} {}/{} items  {}  {}", bar, state.done, state.total,
                                 formatBytes(state.bytes), formatRate(state.bytes, state.seconds));
  if (state.failed) line += fmt::format(", {} failed", state.failed);
  return line;
}

std::string progressLine(const ProgressState& state, const std::string& name, std::uint64_t itemBytes,
                         bool ok, const std::string& reason) {
  if (!ok) return fmt::format("failed {}/{}: {} ({})", state.done, state.total, name, reason);
  return fmt::format("uploaded {}/{}: {} ({}; {} so far, {})", state.done, state.total, name,
                     formatBytes(itemBytes), formatBytes(state.bytes), formatRate(state.bytes, state.seconds));
}

ProgressDisplay::ProgressDisplay(std::ostream& out, bool terminal, std::function<double()> now)
    : out_(out), terminal_(terminal), now_(std::move(now)) {}

void ProgressDisplay::begin(std::uint32_t total) {
  state_ = ProgressState{};
  state_.total = total;
  start_ = now_();
  if (terminal_) draw();
}

void ProgressDisplay::itemFinished(const std::string& name, std::uint64_t bytes, bool ok,
                                   const std::string& reason) {
  ++state_.done;
  if (!ok) ++state_.failed;
  state_.bytes += bytes;
  state_.seconds = now_() - start_;
  if (terminal_) {
    if (!ok) message(fmt::format("failed: {} ({})", name, reason));
    draw();
  } else {
    out_ << progressLine(state_, name, bytes, ok, reason) << '\n' << std::flush;
  }
}

void ProgressDisplay::end() {
  if (terminal_ && barShown_) out_ << '\n' << std::flush;
  barShown_ = false;
}

void ProgressDisplay::message(const std::string& text) {
  if (terminal_ && barShown_) out_ << "\r\033[K";
  out_ << text << '\n';
  if (terminal_ && barShown_) out_ << progressBar(state_, 30);
  out_ << std::flush;
}

void ProgressDisplay::draw() {
  out_ << "\r\033[K" << progressBar(state_, 30) << std::flush;
  barShown_ = true;
}

}  // namespace gallery_export
