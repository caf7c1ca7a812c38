/*
 * Checks resolveLaggingDefault, which takes a pending default (requested name, old name), the
 * server's current default and the listed names. It answers the requested name and keeps the
 * pending default only while the current default is still the old one and the requested name is
 * listed; otherwise it clears it and answers the current default.
 */
#include "platform/audio/linux/lagging_default.h"

#include <gtest/gtest.h>

namespace corvane::platform::audio::detail {
namespace {

// A view that showed "mic" when "loop.monitor" was requested and taken.
TEST(LaggingDefault, StandsInOnlyWhileTheViewShowsTheOldDefaultAndTheDeviceIsListed) {
  const std::vector<std::string> listed = {"mic", "loop.monitor", "other"};
  struct Case {
    const char* what;
    std::string current;
    std::vector<std::string> names;
    std::string shown;
    bool kept;
  };
  // In the fourth case the current default still equals the old one, yet the requested name being
  // unlisted alone clears it.
  const Case cases[] = {
      {"the view still lags", "mic", listed, "loop.monitor", true},
      {"the view caught up", "loop.monitor", listed, "loop.monitor", false},
      {"another client chose a third device", "other", listed, "other", false},
      {"the requested device went away", "mic", {"mic", "other"}, "mic", false},
      {"the server has no default at all", "", listed, "", false},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so one that clears it leaves the next unaffected; the requested
    // name comes first, the old default second.
    std::optional<LaggingDefault> lag = LaggingDefault{"loop.monitor", "mic"};
    EXPECT_EQ(resolveLaggingDefault(&lag, c.current, c.names), c.shown) << c.what;
    EXPECT_EQ(lag.has_value(), c.kept) << c.what;
    if (c.kept) continue;
    // Once cleared it stays cleared, even when the view shows the old default again.
    EXPECT_EQ(resolveLaggingDefault(&lag, "mic", listed), "mic") << c.what;
  }
}

TEST(LaggingDefault, WithoutOneTheViewIsShownAsItIs) {
  std::optional<LaggingDefault> none;
  EXPECT_EQ(resolveLaggingDefault(&none, "mic", {}), "mic");
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace corvane::platform::audio::detail
