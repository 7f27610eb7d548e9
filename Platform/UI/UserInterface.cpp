/*
 * Puts alerts, links and modal runs before a user at a terminal, or lets a script answer for one.
 * userInterface() hands out the installed implementation, or a built-in terminal one when none is
 * set. The terminal version prints and reads lines, and starts an opener program for links, whose
 * exit it follows from the current run loop. The scripted version takes answers and sheet
 * responders queued beforehand and records what it was asked until clear().
 */
#include "Platform/UI/UserInterface.h"

#include "Platform/RunLoop.h"
#include "Platform/UI/Controls.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string_view>

extern char** environ;

namespace Platform::UI {

// Never empty, so index 0 is valid for whichever alert is shown.
std::vector<std::string> Alert::shownButtons() const {
  if (buttons.empty()) return {"OK"};
  return buttons;
}

// Checked against the shown buttons: a default of 5 on a two-button alert becomes 0.
std::size_t Alert::effectiveDefault() const {
  return defaultButton < shownButtons().size() ? defaultButton : 0;
}

namespace {

// Borrowed, not owned: an installed object must stay alive until another one, or null, takes its
// place.
UserInterface* g_installed = nullptr;

TerminalUserInterface& builtIn() {
  static TerminalUserInterface terminal;
  return terminal;
}

bool isExecutableFile(const std::string& path) {
  // The regular-file test matters because directories usually pass X_OK too, where it means
  // permission to search them.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reaps a launched program once it exits, from the current run loop: through a pidfd watch, or
// by looking again every so often where the kernel has no pidfd. `exited` hears whether it
// exited with status 0.
void reapLater(pid_t pid, std::function<void(bool ok)> exited) {
  RunLoop& loop = RunLoop::current();
  // True means there is nothing left to wait for. That includes a failed waitpid(), which `exited`
  // hears as false, just like a non-zero status or death by a signal.
  auto reaped = [pid, exited]() {
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;  // still running
    if (exited) exited(r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return true;
  };
  // A pidfd turns readable when its process ends. A negative result, whatever the cause, leads to
  // the timer below.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    // The callback must remove its own watch, but the handle exists only once watchFd() has
    // returned. The shared slot carries it into the callback.
    auto watch = std::make_shared<WatchHandle>();
    *watch = loop.watchFd(pidfd, kWatchReadable, [reaped, watch, pidfd](int, unsigned) {
      if (!reaped()) return;
      // The watch goes before the descriptor is closed, since the kernel may give the same number
      // to another file at once.
      RunLoop::current().removeWatch(*watch);
      ::close(pidfd);
    });
    return;
  }
  // The function holds a shared pointer to itself, which keeps it alive between timers after
  // reapLater() has returned. The first look happens at once.
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [reaped, poll]() {
    if (reaped()) {
      *poll = nullptr;  // ends the cycle of references
      return;
    }
    RunLoop::current().addRealTimeTimer("reap", 0.2, [poll] { if (*poll) (*poll)(); });
  };
  (*poll)();
}

// Text of nothing but whitespace gives an empty string; an early return there also ensures that
// the second search finds something.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

UserInterface& userInterface() { return g_installed ? *g_installed : builtIn(); }

// Returns the previous one so that a caller can put it back; null brings back the built-in
// terminal.
UserInterface* setUserInterface(UserInterface* ui) {
  UserInterface* previous = g_installed;
  g_installed = ui;
  return previous;
}

// ---------------------------------------------------------------------------------------------
// Terminal

TerminalUserInterface::TerminalUserInterface() : TerminalUserInterface(Options{}) {}

TerminalUserInterface::TerminalUserInterface(Options options) : options_(std::move(options)) {}

std::istream& TerminalUserInterface::in() const { return options_.in ? *options_.in : std::cin; }
// Prompts go to standard error by default, so redirecting standard output does not swallow them.
std::ostream& TerminalUserInterface::out() const { return options_.out ? *options_.out : std::cerr; }

// Buttons are numbered from 1 on screen but returned from 0. With assumeDefault set, the alert is
// still printed but no input is read.
std::size_t TerminalUserInterface::runModalAlert(const Alert& alert) {
  const std::vector<std::string> buttons = alert.shownButtons();
  const std::size_t fallback = alert.effectiveDefault();
  std::ostream& os = out();
  os << '\n';
  if (!alert.title.empty()) os << alert.title << '\n';
  if (!alert.message.empty()) os << alert.message << '\n';
  if (buttons.size() == 1) {
    os << "[" << buttons[0] << "]\n";
    os.flush();
    if (!options_.assumeDefault) {
      std::string ignored;
      std::getline(in(), ignored);
    }
    return 0;
  }
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    os << "  " << (i + 1) << ") " << buttons[i] << (i == fallback ? " (default)" : "") << '\n';
  }
  if (options_.assumeDefault) {
    os << "-> " << buttons[fallback] << '\n';
    os.flush();
    return fallback;
  }
  for (;;) {
    os << "Choose 1-" << buttons.size() << " [" << (fallback + 1) << "]: ";
    os.flush();
    std::string line;
    // End of input takes the default; asking again would loop forever.
    if (!std::getline(in(), line)) return fallback;
    const std::string answer = trimmed(line);
    if (answer.empty()) return fallback;
    char* end = nullptr;
    const long number = std::strtol(answer.c_str(), &end, 10);
    // The whole answer must be a number: "2" gives index 1, while "2nd" stops at the "n" and is
    // then tried as an exact button title. Numbers go first, so a title that is itself a valid
    // number cannot be picked by name unless it matches its own position.
    if (end && *end == '\0' && number >= 1 && static_cast<std::size_t>(number) <= buttons.size()) {
      return static_cast<std::size_t>(number - 1);
    }
    const auto byTitle = std::find(buttons.begin(), buttons.end(), answer);
    if (byTitle != buttons.end()) return static_cast<std::size_t>(byTitle - buttons.begin());
    os << "Please answer with a number from 1 to " << buttons.size() << ".\n";
  }
}

void TerminalUserInterface::beep() { out() << '\a' << std::flush; }

// A name with a slash is tested as it stands, without a search. Others are tried in PATH order and
// the first executable file wins.
std::optional<std::string> TerminalUserInterface::findProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    return isExecutableFile(program) ? std::optional<std::string>(program) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry stands for the current directory, so ":/bin" looks at "./program" first.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += program;
    if (isExecutableFile(candidate)) return candidate;
    // The last entry has no colon after it; substr() has already taken all the rest, so the search
    // ends here.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool TerminalUserInterface::openURL(const std::string& url) {
  if (url.empty()) return false;
  if (const auto opener = findProgram(options_.openCommand)) {
    // The address is one argument of its own; no shell ever sees it.
    std::vector<char*> argv{const_cast<char*>(opener->c_str()), const_cast<char*>(url.c_str()),
                            nullptr};
    pid_t pid = 0;
    // Zero says only that the opener was started. Whether it succeeded is known when it exits,
    // which is why the address may still be printed later.
    if (::posix_spawn(&pid, opener->c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
      // The opener may take its time (a browser starting); the program goes on meanwhile, and
      // the address is printed should the opener fail.
      std::weak_ptr<bool> alive = alive_;
      // The callback can run after this object is gone. The weak pointer is checked before out()
      // is reached through `this`.
      reapLater(pid, [this, alive, url](bool ok) {
        if (ok || alive.expired()) return;
        out() << "Open this address in your web browser: " << url << '\n' << std::flush;
      });
      return true;
    }
  }
  // Reached when no opener was found or it would not start. Showing the address counts as success,
  // so only an empty one gives false.
  out() << "Open this address in your web browser: " << url << '\n' << std::flush;
  return true;
}

// Blocks the caller while the loop keeps delivering in ModalPanel mode. runUntil() may come back
// before there is an answer, so the condition is asked again; if it holds at the start, the loop
// never turns.
void runModalLoop(const std::function<bool()>& answered) {
  RunLoop& loop = RunLoop::current();
  while (!answered()) {
    loop.runUntil(std::numeric_limits<double>::max(), answered, RunLoopMode::ModalPanel);
  }
}

bool launchDefaultApplication(const std::string& url, std::function<void(bool ok)> done) {
  if (url.empty()) return false;
  // The GIO callback is a plain C function and cannot capture, so `done` travels on the heap as
  // its data pointer. The callback takes it into a unique_ptr first, which frees it after the
  // call.
  auto* heldDone = new std::function<void(bool)>(std::move(done));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> fn(static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        const bool ok = g_app_info_launch_default_for_uri_finish(result, &error);
        if (error) g_error_free(error);
        if (*fn) (*fn)(ok);
      },
      heldDone);
  // True means the launch was requested; its outcome reaches only `done`, which may be empty.
  return true;
}

void TerminalUserInterface::setFieldEditorSelection(TextRange) {
  // A terminal has no field editor; the selection has nothing to act on.
}

// ---------------------------------------------------------------------------------------------
// Scripted

void ScriptedUserInterface::answerNext(std::size_t buttonIndex) {
  answers_.push_back(Answer{buttonIndex, {}});
}

void ScriptedUserInterface::answerNext(const std::string& buttonTitle) {
  answers_.push_back(Answer{std::nullopt, buttonTitle});
}

// Each alert uses up the oldest queued answer, even one that does not fit: index 5 on a two-button
// alert is consumed and the default chosen. With an empty queue the default is chosen as well.
std::size_t ScriptedUserInterface::runModalAlert(const Alert& alert) {
  const std::vector<std::string> buttons = alert.shownButtons();
  std::size_t chosen = alert.effectiveDefault();
  if (!answers_.empty()) {
    const Answer answer = answers_.front();
    answers_.erase(answers_.begin());
    if (answer.index) {
      if (*answer.index < buttons.size()) chosen = *answer.index;
    } else {
      const auto it = std::find(buttons.begin(), buttons.end(), answer.title);
      if (it != buttons.end()) chosen = static_cast<std::size_t>(it - buttons.begin());
    }
  }
  alerts_.push_back(ShownAlert{alert, chosen});
  return chosen;
}

// Nothing is opened; the address is recorded and the preset result returned.
bool ScriptedUserInterface::openURL(const std::string& url) {
  opened_.push_back(url);
  return openResult_;
}

void ScriptedUserInterface::respondToSheet(const std::string& identifier, SheetResponder responder) {
  responders_.emplace_back(identifier, std::move(responder));
}

void ScriptedUserInterface::sheetDidBegin(Window& sheet) {
  sheetEvents_.push_back({sheet.identifier(), true, 0});
  const auto it = std::find_if(responders_.begin(), responders_.end(),
                               [&](const auto& entry) { return entry.first == sheet.identifier(); });
  if (it == responders_.end()) return;
  // Moved out and erased before use, so one registration answers one sheet. A later sheet with the
  // same identifier gets the next entry in order of registration.
  SheetResponder responder = std::move(it->second);
  responders_.erase(it);
  Window* target = &sheet;
  // Posted rather than called, because beginSheetChecked() is still running here; the responder
  // may end the sheet once that has returned. The pointer is borrowed, so the sheet must exist
  // until the loop runs this.
  RunLoop::current().post([responder = std::move(responder), target] { responder(*target); });
}

void ScriptedUserInterface::sheetDidEnd(Window& sheet, int returnCode) {
  sheetEvents_.push_back({sheet.identifier(), false, returnCode});
}

void ScriptedUserInterface::modalSessionDidBegin(Window& window) {
  modalSessions_.push_back(window.identifier());
}

// Queued answers, responders and records all go, but openResult_ keeps its setting.
void ScriptedUserInterface::clear() {
  answers_.clear();
  alerts_.clear();
  opened_.clear();
  selections_.clear();
  responders_.clear();
  sheetEvents_.clear();
  modalSessions_.clear();
  modalSessionEnds_ = 0;
  beeps_ = 0;
}

}  // namespace Platform::UI
