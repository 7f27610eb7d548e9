// The host's run in process: what holds while it runs, seen from inside the process.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "ExportHost.h"
#include "ExportItems.h"
#include "Options.h"
#include "SampleMedia.h"
#include "support/Sockets.h"
#include "support/TestEnv.h"

namespace {

using ovtest::ScopedEnv;

// An output stream that notes, at every write, whether the process could be dumped then.
class DumpabilityProbe : public std::streambuf {
 public:
  int writes = 0;
  int dumpableWrites = 0;
  std::string text;

 protected:
  int overflow(int c) override {
    note();
    if (c != traits_type::eof()) text += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    note();
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  void note() {
    ++writes;
    rlimit core{};
    const bool coreAllowed = ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0 || coreAllowed) ++dumpableWrites;
  }
};

// A run that holds the password (given on standard input) cannot be dumped while it writes its
// messages, and the process is dumpable again once the run, and the password, are gone. Here the
// locator does not answer, so the run ends with its alert.
TEST(HostRun, TheProcessCannotBeDumpedWhileThePasswordIsHeld) {
  ovtest::TempDir home;
  ScopedEnv config("XDG_CONFIG_HOME", home.file("config").c_str());
  ScopedEnv data("XDG_DATA_HOME", home.file("data").c_str());
  ScopedEnv state("XDG_STATE_HOME", home.file("state").c_str());
  ScopedEnv tmp("TMPDIR", home.path().c_str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv lang("LANG", "en_US.UTF-8");
  const std::string photo = home.file("p.jpg");
  std::string error;
  ASSERT_TRUE(gallery_export::writeSampleJPEG(photo, {}, &error)) << error;
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "the test starts from a dumpable process";

  const std::string locator = "http://127.0.0.1:" + std::to_string(ovtest::unusedLoopbackPort()) + "/xmi/locator";
  const char* argv[] = {"gallery-export", "--account", "ann@example.test", "--password-stdin", "--album", "X",
                        "--yes", "--locator", locator.c_str(), photo.c_str()};
  std::ostringstream ignored;
  gallery_export::ParsedCommandLine parsed =
      gallery_export::parseCommandLine(static_cast<int>(std::size(argv)), argv, ignored, ignored);
  ASSERT_FALSE(parsed.exitStatus) << ignored.str();
  gallery_export::HostRun run;
  run.options = parsed.options;
  run.items = gallery_export::itemsFromPaths({photo}).items;
  ASSERT_EQ(run.items.size(), 1u);
  run.password = std::string("secret99");

  DumpabilityProbe probe;
  std::ostream err(&probe);
  std::ostringstream out;
  EXPECT_EQ(gallery_export::runExport(std::move(run), out, err), gallery_export::kExitFailed) << probe.text;
  EXPECT_GT(probe.writes, 0) << "the run wrote nothing";
  EXPECT_EQ(probe.dumpableWrites, 0) << "dumpable while the password was held:\n" << probe.text;
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "the run gave dumpability back";
}

}  // namespace
