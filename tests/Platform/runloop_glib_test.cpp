// GLib's main context delivered by the run loop: sources of every kind fire wherever the code
// waits (a plain run, a wait nested in a callback, a wait nested twice), and the loop's own
// timers and queued work go on being delivered while a GLib callback waits in turn.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "Platform/RunLoop.h"
#include "Platform/UI/Controls.h"
#include "Platform/UI/UserInterface.h"

using namespace Platform;

namespace {

// Long enough for a loaded machine; a source that is never delivered fails the run on it.
constexpr double kPatience = 5.0;

enum class SourceKind { Timeout, Idle, Fd, IdleFromAnotherThread };

std::string kindName(SourceKind kind) {
  switch (kind) {
    case SourceKind::Timeout: return "Timeout";
    case SourceKind::Idle: return "Idle";
    case SourceKind::Fd: return "Fd";
    case SourceKind::IdleFromAnotherThread: return "IdleFromAnotherThread";
  }
  return "?";
}

class GlibRunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    ASSERT_TRUE(loop().integrateGlibMainContext(context_));
    ASSERT_EQ(loop().glibMainContext(), context_);
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
    if (channel_) g_io_channel_unref(channel_);
    channel_ = nullptr;
    for (int& fd : pipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    loop().integrateGlibMainContext(nullptr);
    g_main_context_unref(context_);
  }
  static RunLoop& loop() { return RunLoop::current(); }

  static gboolean onFired(gpointer data) {
    auto* self = static_cast<GlibRunLoopTest*>(data);
    self->firedAtDepth_ = loop().runDepth();
    ++self->fireCount_;
    if (self->modal_) self->modal_->stopModal(Platform::UI::kReturnCodeOK);
    return G_SOURCE_REMOVE;
  }
  static gboolean onReadable(GIOChannel*, GIOCondition, gpointer data) { return onFired(data); }

  // Attaches a source of `kind` to the integrated context; its callback records the depth of the
  // run that delivered it.
  void attach(SourceKind kind) {
    GSource* source = nullptr;
    switch (kind) {
      case SourceKind::Timeout:
        source = g_timeout_source_new(5);
        break;
      case SourceKind::Idle:
        source = g_idle_source_new();
        break;
      case SourceKind::Fd: {
        ASSERT_EQ(::pipe(pipe_), 0);
        channel_ = g_io_channel_unix_new(pipe_[0]);
        source = g_io_create_watch(channel_, G_IO_IN);
        g_source_set_callback(source, G_SOURCE_FUNC(onReadable), this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
        ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
        return;
      }
      case SourceKind::IdleFromAnotherThread:
        // The loop is already waiting with nothing due; only GLib's wake-up can end the wait.
        thread_ = std::thread([this] {
          GSource* idle = g_idle_source_new();
          g_source_set_callback(idle, onFired, this, nullptr);
          g_source_attach(idle, context_);
          g_source_unref(idle);
        });
        return;
    }
    g_source_set_callback(source, onFired, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // Runs `depth` nested runs (each started from a timer of the one outside it); the innermost
  // attaches the source and waits for it.
  RunResult waitAtDepth(int depth, SourceKind kind) {
    std::function<RunResult(int)> level = [&](int d) -> RunResult {
      if (d == depth) {
        attach(kind);
        return loop().runFor(kPatience, [&] { return fireCount_ > 0; });
      }
      RunResult inner = RunResult::TimedOut;
      bool done = false;
      loop().addTimer("nest", 0, [&] {
        inner = level(d + 1);
        done = true;
      });
      loop().runFor(kPatience, [&] { return done; });
      return inner;
    };
    return level(1);
  }

  GMainContext* context_ = nullptr;
  GIOChannel* channel_ = nullptr;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
  Platform::UI::Window* modal_ = nullptr;  // stopped by the source's callback
  int firedAtDepth_ = 0;
  int fireCount_ = 0;
};

TEST_F(GlibRunLoopTest, SourcesOfEveryKindFireInPlainNestedAndTwiceNestedWaits) {
  for (const int depth : {1, 2, 3}) {
    for (const SourceKind kind : {SourceKind::Timeout, SourceKind::Idle, SourceKind::Fd,
                                  SourceKind::IdleFromAnotherThread}) {
      SCOPED_TRACE(kindName(kind) + " at run depth " + std::to_string(depth));
      fireCount_ = 0;
      firedAtDepth_ = 0;
      EXPECT_EQ(waitAtDepth(depth, kind), RunResult::Finished);
      EXPECT_EQ(fireCount_, 1);
      EXPECT_EQ(firedAtDepth_, depth) << "the waiting run itself delivers the source";
      TearDown();
      SetUp();
    }
  }
}

TEST_F(GlibRunLoopTest, SourcesOfEveryKindFireInAModalRun) {
  Platform::UI::ScriptedUserInterface ui;
  Platform::UI::ScopedUserInterface installed(ui);
  for (const SourceKind kind : {SourceKind::Timeout, SourceKind::Idle, SourceKind::Fd,
                                SourceKind::IdleFromAnotherThread}) {
    SCOPED_TRACE(kindName(kind));
    fireCount_ = 0;
    Platform::UI::Window window("locator");
    modal_ = &window;
    loop().addTimer("attach", 0, [&] { attach(kind); });
    const auto guard = loop().addTimer("guard", kPatience, [&] { window.stopModal(-1); });
    EXPECT_EQ(window.runModal(), Platform::UI::kReturnCodeOK);
    loop().cancelTimer(guard);
    EXPECT_EQ(fireCount_, 1);
    EXPECT_EQ(firedAtDepth_, 1);
    modal_ = nullptr;
    TearDown();
    SetUp();
  }
}

// An alert shown by a window: the answer is a click GLib delivers; meanwhile modal-panel work
// runs and default-mode work waits for the alert to go.
class ClickedAlerts : public Platform::UI::ScriptedUserInterface {
 public:
  explicit ClickedAlerts(GMainContext* context) : context_(context) {}
  std::size_t runModalAlert(const Platform::UI::Alert&) override {
    std::optional<std::size_t> chosen;
    GSource* click = g_timeout_source_new(5);
    g_source_set_callback(
        click,
        [](gpointer data) -> gboolean {
          *static_cast<std::optional<std::size_t>*>(data) = 1;
          return G_SOURCE_REMOVE;
        },
        &chosen, nullptr);
    g_source_attach(click, context_);
    g_source_unref(click);
    // Should the click never be delivered, the alert ends with an answer no button gives.
    const auto guard = RunLoop::current().addTimer("guard", kPatience, [&] { chosen = 99; });
    Platform::UI::runModalLoop([&] { return chosen.has_value(); });
    RunLoop::current().cancelTimer(guard);
    return *chosen;
  }

 private:
  GMainContext* context_;
};

TEST_F(GlibRunLoopTest, AModalAlertWaitsInANestedRunThatDeliversTheWindow) {
  ClickedAlerts ui(context_);
  bool modalWork = false;
  bool defaultWork = false;
  bool defaultWorkDuringAlert = true;
  std::size_t chosen = 0;
  loop().post([&] {
    loop().performAfter(0, [&] { modalWork = true; }, {RunLoopMode::ModalPanel});
    loop().performAfter(0, [&] { defaultWork = true; }, {RunLoopMode::Default});
    chosen = ui.runModalAlert(Platform::UI::Alert{});
    defaultWorkDuringAlert = defaultWork;
  });
  EXPECT_EQ(loop().runFor(kPatience, [&] { return chosen == 1 && defaultWork; }), RunResult::Finished);
  EXPECT_TRUE(modalWork);
  EXPECT_FALSE(defaultWorkDuringAlert);
}

TEST_F(GlibRunLoopTest, LoopTimersAndQueuedWorkAreDeliveredWhileAGlibCallbackWaits) {
  struct State {
    bool timerFired = false;
    bool postedRan = false;
    RunResult nested = RunResult::TimedOut;
    int depthInTimer = 0;
    bool callbackDone = false;
  } state;
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        // A sync-mode wait inside a window's event handler.
        loop().addTimer("in-glib", 0.01, [s] {
          s->timerFired = true;
          s->depthInTimer = loop().runDepth();
        });
        std::thread([s] { loop().main().post([s] { s->postedRan = true; }); }).join();
        s->nested = loop().runFor(kPatience, [s] { return s->timerFired && s->postedRan; });
        s->callbackDone = true;
        return G_SOURCE_REMOVE;
      },
      &state, nullptr);
  g_source_attach(idle, context_);
  g_source_unref(idle);

  EXPECT_EQ(loop().runFor(kPatience, [&] { return state.callbackDone; }), RunResult::Finished);
  EXPECT_EQ(state.nested, RunResult::Finished);
  EXPECT_EQ(state.depthInTimer, 2);
}

// A program whose main loop is GLib's own (a GtkApplication's run) iterates the context itself:
// the loop's timers, fd events, work posted from another thread and nested runs started from a
// GLib callback all go on, each delivered once.
TEST_F(GlibRunLoopTest, GlibsOwnIterationDeliversTheLoop) {
  struct State {
    int timer = 0;
    int posted = 0;
    int readable = 0;
    bool guard = false;
    RunResult nested = RunResult::TimedOut;
    int nestedTimer = 0;
  } st;
  ASSERT_EQ(::pipe(pipe_), 0);
  const auto watch = loop().watchFd(pipe_[0], kWatchReadable, [&](int fd, unsigned) {
    char c = 0;
    if (::read(fd, &c, 1) == 1) ++st.readable;
  });
  loop().addTimer("t", 0.01, [&] { ++st.timer; });
  thread_ = std::thread([&] { RunLoop::main().post([&] { ++st.posted; }); });
  ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
  GSource* guard = g_timeout_source_new_seconds(static_cast<guint>(kPatience));
  g_source_set_callback(
      guard, [](gpointer data) -> gboolean { return *static_cast<bool*>(data) = true, G_SOURCE_REMOVE; },
      &st.guard, nullptr);
  g_source_attach(guard, context_);
  while (!st.guard && !(st.timer && st.posted && st.readable)) g_main_context_iteration(context_, TRUE);
  EXPECT_FALSE(st.guard) << "GLib's iteration did not deliver the loop";

  // Then a GLib callback waits in a nested run of the loop.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        loop().addTimer("nested", 0.01, [s] { ++s->nestedTimer; });
        s->nested = loop().runFor(kPatience, [s] { return s->nestedTimer > 0; });
        return G_SOURCE_REMOVE;
      },
      &st, nullptr);
  g_source_attach(idle, context_);
  g_source_unref(idle);
  while (!st.guard && !st.nestedTimer) g_main_context_iteration(context_, TRUE);
  g_source_destroy(guard);
  g_source_unref(guard);
  loop().removeWatch(watch);
  EXPECT_EQ(st.timer, 1);
  EXPECT_EQ(st.posted, 1);
  EXPECT_EQ(st.readable, 1);
  EXPECT_EQ(st.nested, RunResult::Finished);
  EXPECT_EQ(st.nestedTimer, 1);
}

TEST_F(GlibRunLoopTest, AContextOwnedByAnotherThreadIsRefusedAndNoneRestoresThePlainLoop) {
  GMainContext* other = g_main_context_new();
  std::thread([other] { ASSERT_TRUE(g_main_context_acquire(other)); }).join();
  EXPECT_FALSE(loop().integrateGlibMainContext(other));
  EXPECT_EQ(loop().glibMainContext(), context_);
  g_main_context_unref(other);

  ASSERT_TRUE(loop().integrateGlibMainContext(nullptr));
  int fired = 0;
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle, [](gpointer data) -> gboolean { return ++*static_cast<int*>(data), G_SOURCE_REMOVE; },
      &fired, nullptr);
  g_source_attach(idle, context_);
  g_source_unref(idle);
  bool ran = false;
  loop().post([&] { ran = true; });
  EXPECT_EQ(loop().runFor(kPatience, [&] { return ran; }), RunResult::Finished);
  EXPECT_EQ(fired, 0) << "a loop without a context leaves GLib's sources alone";
  ASSERT_TRUE(loop().integrateGlibMainContext(context_));
  EXPECT_EQ(loop().runFor(kPatience, [&] { return fired == 1; }), RunResult::Finished);
}

}  // namespace
