/*
 * Tests the per-thread run loop that delivers timers, queued work and descriptor events. Most
 * cases install a manual clock, so a timer comes due when the test advances the clock, not when
 * real time passes, and a run with nothing to do still ends after its real span. A test adds work,
 * moves the clock, runs the loop, then checks what was delivered and why the run returned. Other
 * cases cover nested runs, modes, and calls coming from other threads.
 */
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/RunLoop.h"

using namespace Platform;

namespace {

// The loop belongs to the thread and outlives each test, so whatever one test leaves behind would
// reach the next. TearDown therefore cancels the recorded timers and takes the manual clock out
// again. Cancelling a timer that has already fired merely returns false.
class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>(1000.0);
    loop().setClock(clock_);
  }
  void TearDown() override {
    for (auto h : handles_) loop().cancelTimer(h);
    loop().setClock(nullptr);
  }
  // Looked up on each call, so on another thread it would name that thread's loop. Helper threads
  // in these tests use clock_ or a static call instead.
  RunLoop& loop() { return RunLoop::current(); }
  // Records the handle for TearDown and passes it through, so a call that adds a timer can be
  // wrapped in place.
  TimerHandle keep(TimerHandle h) {
    handles_.push_back(h);
    return h;
  }

  std::shared_ptr<ManualClock> clock_;
  std::vector<TimerHandle> handles_;
};

TEST_F(RunLoopTest, TimersFireInDueOrderOnlyWhenTheClockReachesThem) {
  std::vector<std::string> fired;
  keep(loop().addTimer("c", 30, [&] { fired.push_back("c"); }));
  keep(loop().addTimer("a", 10, [&] { fired.push_back("a"); }));
  keep(loop().addTimer("b", 20, [&] { fired.push_back("b"); }));

  loop().runFor(0.02);
  EXPECT_TRUE(fired.empty()) << "no timer may fire before the clock moves";

  // The clock goes from 1000 to 1020. Timers due at 1010 and 1020 fire, so reaching the due time
  // exactly is enough, and the one at 1030 waits.
  clock_->advance(20);
  loop().runFor(0.02);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));

  clock_->advance(10);
  loop().runFor(0.02);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RunLoopTest, CancelledTimersNeverFireAndHandlesReportState) {
  int fired = 0;
  TimerHandle a = keep(loop().addTimer("watchdog", 5, [&] { ++fired; }));
  TimerHandle b = keep(loop().addTimer("watchdog", 6, [&] { ++fired; }));
  // Adds 100 where the others add 1, so the final total tells which timers ran: exactly 100 means
  // this one alone, once.
  TimerHandle c = keep(loop().addTimer("other", 7, [&] { fired += 100; }));
  EXPECT_TRUE(loop().isTimerPending(a));
  EXPECT_DOUBLE_EQ(loop().timerRemaining(c), 7.0);

  EXPECT_TRUE(loop().cancelTimer(a));
  EXPECT_FALSE(loop().cancelTimer(a)) << "a second cancel finds nothing";
  // Cancels by name. The first of the two was cancelled above, so one remains to be counted.
  EXPECT_EQ(loop().cancelTimers("watchdog"), 1u);
  EXPECT_FALSE(loop().isTimerPending(b));

  clock_->advance(10);
  loop().runFor(0.02);
  EXPECT_EQ(fired, 100);
  EXPECT_FALSE(loop().isTimerPending(c)) << "a one-shot timer is gone after firing";
  // Minus one stands for no such timer, which keeps it apart from 0 for a timer that is due.
  EXPECT_EQ(loop().timerRemaining(c), -1);
}

TEST_F(RunLoopTest, RunEndsByPredicateStopOrDeadline) {
  bool flag = false;
  keep(loop().addTimer("", 1, [&] { flag = true; }));
  clock_->advance(1);
  EXPECT_EQ(loop().runFor(5, [&] { return flag; }), RunResult::Finished);

  keep(loop().addTimer("", 0, [&] { loop().stop(); }));
  EXPECT_EQ(loop().runFor(5), RunResult::Stopped);

  // On the manual clock a run ends after its span of real time, even though the clock stands still.
  EXPECT_EQ(loop().runFor(0.05), RunResult::TimedOut);

  // A deadline already past still delivers what is due.
  int ran = 0;
  keep(loop().addTimer("", 0, [&] { ++ran; }));
  EXPECT_EQ(loop().runUntil(clock_->now() - 1), RunResult::TimedOut);
  EXPECT_EQ(ran, 1);
}

TEST_F(RunLoopTest, NestedRunsDeliverTimersAndStopOnlyTheInnermostRun) {
  // Starting at 1000, outer is due at 1001 and after at 1003. Inside outer the clock moves to
  // 1002, which brings inner due within the nested run. Its stop() ends that run, outer finishes,
  // and the outermost run must carry on until after has fired.
  std::vector<std::string> order;
  RunResult inner = RunResult::TimedOut;
  keep(loop().addTimer("outer", 1, [&] {
    order.push_back("outer-start");
    EXPECT_EQ(loop().runDepth(), 1);
    keep(loop().addTimer("inner", 1, [&] {
      order.push_back("inner");
      loop().stop();  // ends the nested run, not the outer one
    }));
    clock_->advance(1);
    // Due at the same moment as inner. If it were left over for the outer run it would see depth 1
    // and fail, so it has to be delivered before the nested run returns.
    keep(loop().addTimer("probe", 0, [&] { EXPECT_EQ(loop().runDepth(), 2); }));
    inner = loop().runFor(5);
    order.push_back("outer-end");
  }));
  bool outerDone = false;
  keep(loop().addTimer("after", 3, [&] { outerDone = true; }));

  clock_->advance(1);
  // The predicate also drives the clock: once all three entries are in, it moves the time from
  // 1002 to 1003 so that the last timer comes due.
  EXPECT_EQ(loop().runFor(5, [&] {
    if (order.size() == 3 && !outerDone) clock_->advance(1);
    return outerDone;
  }),
            RunResult::Finished);
  EXPECT_EQ(inner, RunResult::Stopped);
  EXPECT_EQ(order, (std::vector<std::string>{"outer-start", "inner", "outer-end"}));
  EXPECT_EQ(loop().runDepth(), 0);
}

TEST_F(RunLoopTest, PerformAfterIsDeliveredOnlyInItsModes) {
  std::vector<std::string> got;
  // Without a list of modes, the work belongs to the default mode.
  keep(loop().performAfter(0.01, [&] { got.push_back("default"); }));
  keep(loop().performAfter(0.01, [&] { got.push_back("modal"); }, {RunLoopMode::ModalPanel}));
  keep(loop().performAfter(0.01, [&] { got.push_back("both"); },
                           {RunLoopMode::Default, RunLoopMode::ModalPanel}));
  keep(loop().addTimer("timer", 0.01, [&] { got.push_back("timer"); }));
  // Puts all four past their due time, so from here on the mode alone decides what is delivered.
  clock_->advance(1);

  loop().runFor(0.02, {}, RunLoopMode::ModalPanel);
  // The order among these is not what is tested, so the names are sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"both", "modal", "timer"}));

  got.clear();
  loop().runFor(0.02, {}, RunLoopMode::Default);
  // Work held back by its mode is kept until a run in that mode, and the item listed for both
  // modes does not come a second time.
  EXPECT_EQ(got, (std::vector<std::string>{"default"}));
}

TEST_F(RunLoopTest, PerformOnMainThreadFromOtherThreadsWakesTheLoop) {
  // The test body runs on the process's initial thread, whose loop is the main loop.
  ASSERT_EQ(&RunLoop::current(), &RunLoop::main());
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  std::thread::id ranOn;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // Four threads queue 25 calls each, 100 in all. The closures refer to locals of the test,
        // so they must have run before it returns.
        RunLoop::performOnMainThread([&] {
          ranOn = std::this_thread::get_id();
          ++count;
        });
      }
    });
  }
  // With all threads finished first, the work is already queued when the run starts, and the run
  // has to notice it without a further wake-up.
  for (auto& t : threads) t.join();
  // Real clock for this case: the run must return as soon as the work is in, not at its deadline.
  loop().setClock(nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop().runFor(10, [&] { return count == 100; }), RunResult::Finished);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(RunLoopTest, FdWatchesFireWhileTheManualClockStandsStill) {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  int calls = 0;
  WatchHandle w = loop().watchFd(fd, kWatchReadable, [&](int f, unsigned ready) {
    EXPECT_TRUE(ready & kWatchReadable);
    uint64_t v = 0;
    // An eventfd is read eight bytes at a time, and the read resets its counter. Without it the
    // descriptor would stay readable and the callback would be called again.
    ASSERT_EQ(read(f, &v, sizeof v), static_cast<ssize_t>(sizeof v));
    ++calls;
  });
  std::thread writer([fd] {
    // The short delay gives the loop time to be waiting when the write comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  EXPECT_EQ(loop().runFor(5, [&] { return calls == 1; }), RunResult::Finished);
  writer.join();
  // The watch goes before the descriptor is closed, since the system may hand the same number out
  // again.
  EXPECT_TRUE(loop().removeWatch(w));
  EXPECT_FALSE(loop().removeWatch(w));
  close(fd);
}

TEST_F(RunLoopTest, AdvancingTheClockFromAnotherThreadFiresTimers) {
  bool fired = false;
  keep(loop().addTimer("watchdog", 240, [&] { fired = true; }));
  // The run is given 2 seconds on a clock that stands still until this thread moves it, so the
  // change has to reach a loop that is already waiting.
  std::thread advancer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    clock_->advance(240);
  });
  EXPECT_EQ(loop().runFor(2, [&] { return fired; }), RunResult::Finished);
  advancer.join();
}

TEST_F(RunLoopTest, ATimerThatCameDueWithThePassedDeadlineStillFires) {
  // Queued work runs after the pass has looked at its timers, so the clock passes the deadline
  // and the timer's due time together; the run must deliver the timer before it gives up.
  bool fired = false;
  keep(loop().addTimer("watchdog", 240, [&] { fired = true; }));
  // One step takes the clock from 1000 to 1240, past the run's deadline of 1002 and exactly onto
  // the timer's due time.
  loop().post([this] { clock_->advance(240); });
  EXPECT_EQ(loop().runFor(2, [&] { return fired; }), RunResult::Finished);
  EXPECT_TRUE(fired);
}

TEST_F(RunLoopTest, OtherThreadsHaveTheirOwnLoop) {
  RunLoop* mine = &RunLoop::current();
  RunLoop* theirs = nullptr;
  bool ranThere = false;
  std::thread t([&] {
    // The loop is used inside its own thread. After the join its address is compared but not
    // followed, and the join also makes the writes to these locals visible here.
    theirs = &RunLoop::current();
    theirs->post([&] { ranThere = true; });
    theirs->runFor(1, [&] { return ranThere; });
  });
  t.join();
  EXPECT_NE(mine, theirs);
  EXPECT_TRUE(ranThere);
}

}  // namespace

namespace {

// What a test asks before it decides that nothing more will happen: queued work, pending and
// due timers, and the wait until the next one.
TEST_F(RunLoopTest, IdleMeansNoQueuedWorkAndNoTimerDue) {
  // Stops at once if an earlier test left work on this thread's loop, as the counts below assume
  // an empty start.
  ASSERT_TRUE(loop().isIdle());
  EXPECT_EQ(loop().secondsUntilNextTimer(), -1);
  EXPECT_FALSE(loop().hasQueuedWork());

  int ran = 0;
  loop().post([&] { ++ran; });
  EXPECT_TRUE(loop().hasQueuedWork());
  EXPECT_FALSE(loop().isIdle());
  loop().runFor(1, [&] { return loop().isIdle(); });
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(loop().hasQueuedWork());

  keep(loop().addTimer("watchdog", 30, [&] { ++ran; }));
  keep(loop().addTimer("watchdog", 50, [&] { ++ran; }));
  EXPECT_EQ(loop().timerCount("watchdog"), 2u);
  EXPECT_EQ(loop().timerCount("other"), 0u);
  EXPECT_DOUBLE_EQ(loop().secondsUntilNextTimer(), 30.0);
  EXPECT_TRUE(loop().isIdle()) << "a timer that is not due yet leaves the loop idle";

  // The timers are due at 1030 and 1050 and the clock now reads 1031. The first is a second late,
  // yet the wait is reported as 0, because a negative answer means that there is no timer. Once it
  // has fired, 1050 - 1031 leaves 19.
  clock_->advance(31);
  EXPECT_EQ(loop().secondsUntilNextTimer(), 0.0) << "overdue";
  EXPECT_FALSE(loop().isIdle());
  loop().runFor(1, [&] { return loop().isIdle(); });
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(loop().timerCount("watchdog"), 1u);
  EXPECT_DOUBLE_EQ(loop().secondsUntilNextTimer(), 19.0);

  // A real-time timer counts by the monotonic clock, whatever the test clock says.
  keep(loop().addRealTimeTimer("curl", 0, [&] { ++ran; }));
  EXPECT_FALSE(loop().isIdle());
  loop().runFor(1, [&] { return loop().isIdle(); });
  // Counts the posted call, the 30-second timer and the real-time one. The 50-second timer is
  // still waiting, since the manual clock has not moved.
  EXPECT_EQ(ran, 3);
}

}  // namespace
