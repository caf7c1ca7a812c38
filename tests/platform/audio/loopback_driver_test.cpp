// The cached bundle reader sees every change a backend's poll must notice: installs, removals,
// edits in place, a missing driver binary and a bundle replaced by rename. It runs as the
// backends use it (a recent change is always read again) and on file stamps alone (no settle
// time, the steps a few coarse clock steps apart), which is how it answers once files settled.
#include "platform/audio/loopback_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/file_utils.h"
#include "support/sound_test_support.h"

namespace corvane::platform::audio {
namespace {

std::vector<std::string> namesOf(const std::optional<std::vector<LoopbackDeviceSpec>>& specs) {
  std::vector<std::string> names;
  if (specs) {
    for (const auto& spec : *specs) names.push_back(spec.name);
  }
  return names;
}

class LoopbackDriverBundleReaderTest : public ::testing::TestWithParam<double> {};

TEST_P(LoopbackDriverBundleReaderTest, EveryChangeOfTheBundleIsSeenByTheNextRead) {
  test::SoundTempFolder folder;
  const std::string bundle = test::installedBundlePath(folder.path());
  const std::string info = bundle + "/Contents/Info.plist";
  const std::string binary = bundle + "/Contents/MacOS/BlackHole";
  const double settle = GetParam();
  LoopbackDriverBundleReader reader(bundle, settle);

  struct Step {
    const char* what;
    std::function<void()> change;
    bool recognised;
    std::vector<std::string> names;
  };
  const std::vector<Step> steps = {
      {"nothing installed", [] {}, false, {}},
      {"installed", [&] { test::writeLoopbackBundle(bundle); }, true, {"BlackHole 2ch"}},
      {"read again unchanged", [] {}, true, {"BlackHole 2ch"}},
      {"edited in place, same size",
       [&] {
         std::string text = test::readText(info);
         text.replace(text.find("2ch"), 3, "2cx");
         test::writeText(info, text);
       },
       true,
       {"BlackHole 2cx"}},
      {"binary removed", [&] { files::remove(binary); }, false, {}},
      {"binary back", [&] { test::writeText(binary, "placeholder\n"); }, true, {"BlackHole 2cx"}},
      {"replaced by rename",
       [&] {
         const std::string fresh = folder / "fresh.driver";
         test::writeLoopbackBundle(fresh, {{"Loop A", 2, 48000.0}, {"Loop B", 8, 48000.0}});
         files::remove(bundle);
         ASSERT_EQ(std::rename(fresh.c_str(), bundle.c_str()), 0);
       },
       true,
       {"Loop A", "Loop B"}},
      {"removed", [&] { files::remove(bundle); }, false, {}},
  };
  for (const Step& step : steps) {
    // File times move in steps of a scheduler tick or so; without a settle time the reader
    // relies on them alone.
    if (settle == 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    step.change();
    const auto specs = reader.read();
    EXPECT_EQ(specs.has_value(), step.recognised) << step.what;
    EXPECT_EQ(namesOf(specs), step.names) << step.what;
    EXPECT_EQ(specs, readLoopbackDriverBundle(bundle)) << step.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Settle, LoopbackDriverBundleReaderTest,
                         ::testing::Values(LoopbackDriverBundleReader::kSettleSeconds, 0.0),
                         [](const ::testing::TestParamInfo<double>& param) {
                           return param.param == 0.0 ? std::string("StampsOnly")
                                                     : std::string("AsTheBackendsUseIt");
                         });

}  // namespace
}  // namespace corvane::platform::audio
