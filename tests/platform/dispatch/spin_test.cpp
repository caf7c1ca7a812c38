// The gauge that tells a waiting place whether polling before it sleeps pays off.
#include "platform/dispatch/spin.h"

#include <gtest/gtest.h>

namespace corvane::platform::dispatch::detail {
namespace {

// How many of the next `waits` waits the gauge lets poll, each poll faring as `paysOff`.
int pollsAllowed(SpinGauge& gauge, int waits, bool paysOff) {
  int polls = 0;
  for (int i = 0; i < waits; ++i) {
    if (!gauge.shouldSpin()) continue;
    ++polls;
    gauge.record(paysOff);
  }
  return polls;
}

TEST(SpinGauge, APlaceWhosePollsFindNothingStopsPollingButProbesNowAndThen) {
  SpinGauge gauge;
  // A fresh place polls until its polls have run out kMaxScore times in a row.
  EXPECT_EQ(pollsAllowed(gauge, SpinGauge::kMaxScore, false), SpinGauge::kMaxScore);
  // Then it polls once every kProbeEvery waits.
  const int waits = 10 * static_cast<int>(SpinGauge::kProbeEvery);
  EXPECT_EQ(pollsAllowed(gauge, waits, false), 10);
  // A probe that pays off brings polling back at once.
  EXPECT_EQ(pollsAllowed(gauge, static_cast<int>(SpinGauge::kProbeEvery), true), 1);
  EXPECT_EQ(pollsAllowed(gauge, 20, true), 20);
}

TEST(SpinGauge, APlaceWherePollsPayOffHalfTheTimeKeepsPolling) {
  SpinGauge gauge;
  int polls = 0;
  for (int i = 0; i < 200; ++i) {
    if (!gauge.shouldSpin()) continue;
    ++polls;
    gauge.record(i % 2 == 0);
  }
  EXPECT_EQ(polls, 200);
}

TEST(SpinGauge, ASpinThatIsNotAllowedStillSeesAConditionThatIsTrueAlready) {
  SpinGauge gauge;
  EXPECT_EQ(pollsAllowed(gauge, SpinGauge::kMaxScore, false), SpinGauge::kMaxScore);
  EXPECT_FALSE(spinUntil([] { return false; }, std::chrono::microseconds(50), gauge));
  EXPECT_TRUE(spinUntil([] { return true; }, std::chrono::microseconds(50), gauge));
}

}  // namespace
}  // namespace corvane::platform::dispatch::detail
