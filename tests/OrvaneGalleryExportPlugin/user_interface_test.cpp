// The user-interface service: terminal alerts and their answers, opening addresses, and the
// scripted service the other tests rely on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include <sstream>
#include <string>

#include "Platform/RunLoop.h"
#include "Platform/UI/UserInterface.h"
#include "support/TestEnv.h"

namespace {

using Platform::UI::Alert;
using Platform::UI::ScriptedUserInterface;
using Platform::UI::TerminalUserInterface;

// Drives the terminal alert service through string streams, so typed answers and printed text can
// be checked without a real terminal. Opening an address is tested with a throwaway script run as
// a child process, which the run loop has to reap before its output is read. The scripted service
// is fed queued answers and then installed for a scope in place of the current one. The alert
// built here is shared by the alert tests; its default is index 1, so falling back to the default
// can't be mistaken for picking the first button.
Alert question() {
  Alert a;
  a.title = "Software update available";
  a.message = "Get it?";
  a.buttons = {"Get Update", "Later", "Never"};
  a.defaultButton = 1;
  return a;
}

TEST(TerminalAlerts, AnswersByNumberTitleOrDefault) {
  struct Case {
    const char* name;
    std::string input;
    bool assumeDefault;
    std::size_t chosen;
  };
  // Typed numbers count from 1 while the result counts from 0, so "3" gives 2. In the nonsense
  // case "banana" and "0" match no button and are passed over, then "1" gives 0.
  const Case cases[] = {
      {"number", "3\n", false, 2},
      {"title", "Get Update\n", false, 0},
      {"empty line takes the default", "\n", false, 1},
      {"end of input takes the default", "", false, 1},
      {"nonsense then a number", "banana\n0\n1\n", false, 0},
      {"never asks with assumeDefault", "3\n", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    std::ostringstream out;
    TerminalUserInterface ui({c.assumeDefault, &in, &out, "xdg-open"});
    EXPECT_EQ(ui.runModalAlert(question()), c.chosen);
    EXPECT_NE(out.str().find("Software update available"), std::string::npos);
    EXPECT_NE(out.str().find("2) Later (default)"), std::string::npos);
    if (c.assumeDefault) {
      EXPECT_EQ(in.tellg(), 0);  // nothing was read
    }
  }
}

TEST(TerminalAlerts, DefaultOutsideTheButtonsIsTheFirst) {
  Alert a;
  a.title = "Note";
  a.defaultButton = 7;
  // An alert without buttons still shows one, "OK". Index 7 lies outside that list, so the
  // effective default becomes 0 and the empty line below picks it.
  EXPECT_EQ(a.shownButtons(), std::vector<std::string>{"OK"});
  EXPECT_EQ(a.effectiveDefault(), 0u);
  std::istringstream in("\n");
  std::ostringstream out;
  TerminalUserInterface ui({false, &in, &out, "xdg-open"});
  EXPECT_EQ(ui.runModalAlert(a), 0u);
  ui.beep();
  EXPECT_NE(out.str().find('\a'), std::string::npos);
}

TEST(TerminalOpenURL, RunsTheOpenerWithTheAddressAsOneArgument) {
  ovtest::TempDir dir;
  // A stand-in opener that records its arguments, one per line.
  const std::string opener = dir.file("opener");
  ovtest::writeText(opener, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> \"" + dir.file("args") + "\"; done\n");
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  std::istringstream in;
  std::ostringstream out;
  TerminalUserInterface ui({false, &in, &out, opener});
  // The space, quotes, ampersand and semicolon all mean something to a shell. Splitting or
  // interpreting them would change the recorded lines.
  const std::string url = "https://example.com/a?b=1&c='x y';rm -rf /";
  EXPECT_TRUE(ui.openURL(url));
  // openURL does not wait for the opener; the run loop reaps it once it has exited.
  const auto noChildLeft = [] {
    // WNOWAIT leaves an exited child waitable, so this probe doesn't take it from the run loop.
    // ECHILD comes only when the process has no children left.
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
  };
  EXPECT_EQ(Platform::RunLoop::current().runFor(20, noChildLeft), Platform::RunResult::Finished);
  EXPECT_EQ(ovtest::readText(dir.file("args")), std::optional<std::string>(url + "\n"));
  EXPECT_EQ(out.str(), "");
}

TEST(TerminalOpenURL, PrintsTheAddressWithoutAnOpener) {
  std::istringstream in;
  std::ostringstream out;
  TerminalUserInterface ui({false, &in, &out, "no-such-opener-program"});
  EXPECT_TRUE(ui.openURL("https://example.com/album/1"));
  EXPECT_NE(out.str().find("https://example.com/album/1"), std::string::npos);
  EXPECT_FALSE(ui.openURL(""));
  EXPECT_EQ(TerminalUserInterface::findProgram("no-such-opener-program"), std::nullopt);
  EXPECT_TRUE(TerminalUserInterface::findProgram("sh").has_value());
}

TEST(ScriptedInterface, AnswersFromTheQueueThenTheDefault) {
  ScriptedUserInterface ui;
  ui.answerNext(std::string("Never"));
  ui.answerNext(std::size_t{0});
  ui.answerNext(std::string("not a button"));
  ui.answerNext(std::size_t{9});
  // "Never" is index 2 and the queued 0 is taken as it is. The unknown title and the index 9 both
  // fall back to the default 1, as does the fifth call, which finds the queue empty.
  const std::size_t expected[] = {2, 0, 1, 1, 1};
  for (std::size_t want : expected) EXPECT_EQ(ui.runModalAlert(question()), want);
  ASSERT_EQ(ui.alerts().size(), 5u);
  EXPECT_EQ(ui.alerts()[0].chosen, 2u);
  EXPECT_EQ(ui.alerts()[0].alert.title, "Software update available");

  // The installed service is what userInterface() returns, until the scope ends.
  {
    Platform::UI::ScopedUserInterface scope(ui);
    EXPECT_EQ(&Platform::UI::userInterface(), &ui);
    Platform::UI::userInterface().beep();
    ui.setOpenURLResult(false);
    EXPECT_FALSE(Platform::UI::userInterface().openURL("https://example.com"));
  }
  EXPECT_NE(&Platform::UI::userInterface(), &ui);
  EXPECT_EQ(ui.beeps(), 1);
  // The address is recorded even though openURL was set to return false.
  EXPECT_EQ(ui.openedURLs(), std::vector<std::string>{"https://example.com"});
  ui.clear();
  EXPECT_TRUE(ui.alerts().empty());
  EXPECT_EQ(ui.beeps(), 0);
}

}  // namespace
