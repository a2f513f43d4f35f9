// The clock seam: monotonic readings, sleeps and the ticker, run and stepped.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "qor_clock.h"
#include "qor_clock_sim.h"
#include "test_root.h"

namespace {

struct ticking {
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  int64_t period_ms = 1000;
};

void* tick_body(void* arg) {
  auto* t = static_cast<ticking*>(arg);
  qor_ticker tick(t->period_ms);
  while (!t->stop.load()) {
    t->passes.fetch_add(1);
    tick.wait();
  }
  return nullptr;
}

class SteppableClock : public ::testing::Test {
 protected:
  void TearDown() override {
    qor_clock_sim_manual(false);
    qor_clock_set(time(nullptr));  // the wall clock back to the host's
  }
  test_root root;
};

}  // namespace

TEST_F(SteppableClock, RealSleepsWaitAtLeastTheirTime) {
  int64_t a = qor_mono_ms();
  qor_sleep_ms(20);
  int64_t b = qor_mono_ms();
  EXPECT_GE(b - a, 20);
  qor_sleep_until_ms(b - 5);  // a deadline in the past returns at once
}

// Five minutes of a one-second loop in stepped time: exactly one pass per
// second, and the wall clock moved by the same five minutes.
TEST_F(SteppableClock, FiveMinutesOfOneSecondTicksWithoutWaiting) {
  qor_clock_sim_manual(true);
  const time_t wall0 = qor_time_now();
  const int64_t mono0 = qor_mono_ms();
  ticking t;
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, nullptr, tick_body, &t), 0);
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  EXPECT_EQ(t.passes.load(), 1);

  ASSERT_TRUE(qor_clock_sim_step(300000, 1000, 1));
  EXPECT_EQ(t.passes.load(), 301);
  EXPECT_EQ(qor_mono_ms() - mono0, 300000);
  EXPECT_EQ(qor_time_now() - wall0, 300);

  t.stop = true;
  qor_clock_sim_advance(1000);
  pthread_join(th, nullptr);
}

// A pass that overruns its period does not make the ticker fire a burst.
TEST_F(SteppableClock, TickerAfterALongStallStartsAgainFromNow) {
  qor_clock_sim_manual(true);
  ticking t;
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, nullptr, tick_body, &t), 0);
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  // One jump of ten periods wakes the loop once, not ten times.
  qor_clock_sim_advance(10000);
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  EXPECT_EQ(t.passes.load(), 2);
  ASSERT_TRUE(qor_clock_sim_step(1000, 1000, 1));
  EXPECT_EQ(t.passes.load(), 3);
  t.stop = true;
  qor_clock_sim_advance(1000);
  pthread_join(th, nullptr);
}

// Setting the wall clock in manual mode moves it without moving the monotonic
// clock; leaving manual mode keeps both where they stood.
TEST_F(SteppableClock, WallSetAndManualModeHandOver) {
  qor_clock_sim_manual(true);
  const int64_t mono0 = qor_mono_ms();
  ASSERT_EQ(qor_clock_set(1893456000), 0);  // 2030-01-01
  EXPECT_EQ(qor_time_now(), 1893456000);
  EXPECT_EQ(qor_mono_ms(), mono0);
  qor_clock_sim_advance(5000);
  EXPECT_EQ(qor_time_now(), 1893456005);
  qor_clock_sim_manual(false);
  EXPECT_GE(qor_mono_ms(), mono0 + 5000);
  EXPECT_LE(qor_mono_ms(), mono0 + 6000);
  EXPECT_GE(qor_time_now(), 1893456005);
  EXPECT_LE(qor_time_now(), 1893456007);
}
