// Opening an address does not wait for the opener: the program goes on while it runs, the opener
// is reaped from the run loop once it exits, and a failed opener still leaves the address printed.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "Platform/RunLoop.h"
#include "Platform/UI/UserInterface.h"
#include "support/TestEnv.h"

namespace {

using Platform::RunLoop;
using Platform::RunResult;
using Platform::UI::TerminalUserInterface;

constexpr double kPatience = 20.0;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// True when this process has no child at all, running or exited and not yet waited for. The
// check leaves a child that exited waitable (WNOWAIT): it never reaps in the code's place.
bool noChildLeft() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// Runs the loop until `done` holds, looking again every 20 ms: a file appearing wakes no loop.
bool waitFor(const std::function<bool()>& done) {
  RunLoop& loop = RunLoop::current();
  std::function<void()> tick = [&] { loop.addRealTimeTimer("recheck", 0.02, tick); };
  tick();
  const RunResult result = loop.runFor(kPatience, done);
  loop.cancelTimers("recheck");
  return result == RunResult::Finished;
}

// A stand-in for xdg-open, first on PATH: says it started, waits until the test releases it (at
// most kPatience seconds), says it finished and exits with `status`.
class FakeOpener : public ::testing::Test {
 protected:
  void install(int status) {
    const std::string script = dir_.file("xdg-open");
    ovtest::writeText(script, "#!/bin/sh\n"
                              "echo \"$1\" > '" + dir_.file("started.tmp") + "'\n"
                              "mv '" + dir_.file("started.tmp") + "' '" + dir_.file("started") + "'\n"
                              "i=0\n"
                              "while [ ! -e '" + dir_.file("release") + "' ] && [ $i -lt 200 ]; do\n"
                              "  sleep 0.1; i=$((i+1))\n"
                              "done\n"
                              "echo done > '" + dir_.file("finished") + "'\n"
                              "exit " + std::to_string(status) + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", (dir_.path() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override {
    ovtest::writeText(dir_.file("release"), "");
    waitFor(noChildLeft);
    ::setenv("PATH", savedPath_.c_str(), 1);
  }
  std::string file(const std::string& name) { return dir_.file(name); }

  ovtest::TempDir dir_;
  std::string savedPath_;
};

TEST_F(FakeOpener, OpenURLReturnsWhileTheOpenerRunsAndTheOpenerIsReapedAfter) {
  install(0);
  std::istringstream in;
  std::ostringstream out;
  TerminalUserInterface ui({false, &in, &out, "xdg-open"});
  const std::string url = "https://example.com/album/7?a=1&b='x y'";
  ASSERT_TRUE(ui.openURL(url));
  ASSERT_TRUE(waitFor([&] { return exists(file("started")); }));
  EXPECT_FALSE(exists(file("finished"))) << "openURL waited for the opener to end";
  EXPECT_EQ(ovtest::readText(file("started")), std::optional<std::string>(url + "\n"));
  EXPECT_FALSE(noChildLeft()) << "the opener is still running";

  ovtest::writeText(file("release"), "");
  EXPECT_TRUE(waitFor(noChildLeft)) << "the opener that exited is reaped by the run loop";
  EXPECT_TRUE(exists(file("finished")));
  EXPECT_EQ(out.str(), "");
}

TEST_F(FakeOpener, AFailedOpenerLeavesTheAddressPrintedOnceItHasEnded) {
  install(3);
  std::istringstream in;
  std::ostringstream out;
  TerminalUserInterface ui({false, &in, &out, "xdg-open"});
  ASSERT_TRUE(ui.openURL("https://example.com/album/8"));
  ovtest::writeText(file("release"), "");
  EXPECT_TRUE(waitFor([&] { return noChildLeft() && !out.str().empty(); }));
  EXPECT_EQ(out.str(), "Open this address in your web browser: https://example.com/album/8\n");
}

// A window's service launches the desktop's default handler through GIO; the run loop delivers
// GLib's context, where the launch's result arrives, and the handler runs on while the program
// goes on.
TEST_F(FakeOpener, TheDefaultApplicationIsLaunchedWithoutWaiting) {
  install(0);
  const std::string data = file("data");
  const std::string config = file("config");
  std::filesystem::create_directories(data + "/applications");
  std::filesystem::create_directories(config);
  ovtest::writeText(data + "/applications/ovtest-browser.desktop",
                    "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + file("xdg-open") +
                        " %u\nMimeType=x-scheme-handler/https;\n");
  ovtest::writeText(config + "/mimeapps.list",
                    "[Default Applications]\nx-scheme-handler/https=ovtest-browser.desktop\n");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  RunLoop& loop = RunLoop::current();
  ASSERT_TRUE(loop.integrateGlibMainContext(g_main_context_default()));
  std::optional<bool> launched;
  ASSERT_TRUE(Platform::UI::launchDefaultApplication("https://example.com/album/9",
                                                     [&](bool ok) { launched = ok; }));
  EXPECT_TRUE(waitFor([&] { return launched.has_value() && exists(file("started")); }));
  EXPECT_EQ(launched, std::optional<bool>(true));
  EXPECT_FALSE(exists(file("finished")));
  EXPECT_EQ(ovtest::readText(file("started")), std::optional<std::string>("https://example.com/album/9\n"));
  ovtest::writeText(file("release"), "");
  EXPECT_TRUE(waitFor([&] { return exists(file("finished")); }));
  EXPECT_FALSE(Platform::UI::launchDefaultApplication(""));
  loop.integrateGlibMainContext(nullptr);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
