/*
 * Tests ChangeTracker, which collects each frame's changed rectangles and tells a buffer, known
 * only by its address, which tiles changed since it was last written, or gives no value when that
 * buffer must be written whole. Each test resets to an image size, adds an empty frame, marks
 * buffers written, then adds frames and asks changesFor. The expected rectangles rest on 64 by 16
 * pixel tiles, clipped at the image's edges.
 */
#include "platform/display/detail/change_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace corvane::platform::display::detail {
namespace {

constexpr int kTileW = ChangeTracker::kTileWidth;
constexpr int kTileH = ChangeTracker::kTileHeight;

// Two buffers (their addresses are all the tracker knows of them).
std::uint8_t bufferA = 0;
std::uint8_t bufferB = 0;

TEST(ChangeTracker, ABufferGetsTheTilesChangedSinceItWasWritten) {
  struct Case {
    const char* what;
    int width, height;
    std::vector<std::vector<PixelRect>> frames;  // changes of the frames after the write
    std::vector<PixelRect> want;
  };
  // Worked examples: {60, 10, 10, 10} spans x 60 to 69 and y 10 to 19, two tiles each way, so {0,
  // 0, 128, 32}; in the 101 by 51 image {99, 49, 5, 5} clips to two pixels each way, and its tile
  // from x 64, y 48 stops at the edges, giving width 37 and height 3.
  const Case cases[] = {
      {"nothing changed", 640, 480, {{}}, {}},
      {"one pixel: its whole tile", 640, 480, {{{70, 20, 1, 1}}}, {{64, 16, 64, 16}}},
      {"a rectangle over tile edges", 640, 480, {{{60, 10, 10, 10}}}, {{0, 0, 128, 32}}},
      {"changes of two frames add up",
       640,
       480,
       {{{0, 0, 1, 1}}, {{600, 400, 1, 1}}},
       {{0, 0, 64, 16}, {576, 400, 64, 16}}},
      {"a column of tiles is one rectangle", 640, 480, {{{130, 0, 2, 100}}}, {{128, 0, 64, 112}}},
      {"odd image: tiles end at its edges", 101, 51, {{{99, 49, 5, 5}}}, {{64, 48, 37, 3}}},
      {"parts outside the image are dropped",
       640,
       480,
       {{{-50, -50, 60, 60}, {700, 10, 5, 5}, {10, 500, 5, 5}}},
       {{0, 0, 64, 16}}},
      {"a rectangle reaching past the int range",
       640,
       480,
       {{{std::numeric_limits<int>::max() - 1, 0, 10, 10},
         {600, 470, std::numeric_limits<int>::max(), std::numeric_limits<int>::max()}}},
       {{576, 464, 64, 16}}},
  };
  for (const Case& c : cases) {
    ChangeTracker tracker;
    tracker.reset(c.width, c.height);
    tracker.addFrame({});
    tracker.markWritten(&bufferA, true);
    for (const auto& changes : c.frames) tracker.addFrame(changes);
    const auto got = tracker.changesFor(&bufferA);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
    // Every rectangle starts on even coordinates, and its width and height are even unless it
    // reaches the image's right or bottom edge, as the 37 by 3 tile does.
    for (const PixelRect& r : *got) {
      EXPECT_EQ(r.x % 2, 0) << c.what;
      EXPECT_EQ(r.y % 2, 0) << c.what;
      EXPECT_TRUE(r.width % 2 == 0 || r.x + r.width == c.width) << c.what;
      EXPECT_TRUE(r.height % 2 == 0 || r.y + r.height == c.height) << c.what;
    }
  }
}

TEST(ChangeTracker, WholeImageWhenTheBufferCannotBeBroughtUpToDate) {
  const PixelRect small{0, 0, 1, 1};
  ChangeTracker tracker;
  tracker.reset(640, 480);
  tracker.addFrame({});
  EXPECT_FALSE(tracker.changesFor(&bufferA).has_value()) << "a buffer never written";

  tracker.markWritten(&bufferA, true);
  tracker.markWritten(&bufferB, true);
  // After kHistory - 1 frames bufferA can still be patched; one frame more pushes its write out of
  // the history, while bufferB, patched in between, stays within it.
  for (std::uint64_t i = 0; i + 1 < ChangeTracker::kHistory; ++i) tracker.addFrame({&small, 1});
  EXPECT_TRUE(tracker.changesFor(&bufferA).has_value()) << "within the history";
  tracker.markWritten(&bufferB, false);
  tracker.addFrame({&small, 1});
  EXPECT_FALSE(tracker.changesFor(&bufferA).has_value()) << "older than the history";
  EXPECT_TRUE(tracker.changesFor(&bufferB).has_value());

  // 640 by 400 is five sixths of the image, which makes changesFor ask for a whole write instead
  // of tiles.
  const PixelRect most{0, 0, 640, 400};
  tracker.markWritten(&bufferA, true);
  tracker.addFrame({&most, 1});
  EXPECT_FALSE(tracker.changesFor(&bufferA).has_value()) << "most of the image changed";

  tracker.reset(640, 480);
  tracker.addFrame({});
  EXPECT_FALSE(tracker.changesFor(&bufferB).has_value()) << "a reset forgets every buffer";
}

TEST(ChangeTracker, ABufferOnlyEverPatchedIsWrittenWholeAgainAfterTheRefreshPeriod) {
  ChangeTracker tracker;
  tracker.reset(640, 480);
  tracker.addFrame({});
  tracker.markWritten(&bufferA, true);
  std::uint64_t patched = 0;
  // Patches bufferA every frame for two refresh periods, writing it whole only when changesFor
  // gives no value; patched counts patches since the last whole write, so a whole write needs at
  // least kRefreshFrames - 1 patches before it and falls where frame() % kRefreshFrames is 1.
  for (std::uint64_t i = 0; i < 2 * ChangeTracker::kRefreshFrames; ++i) {
    tracker.addFrame({});
    const bool whole = !tracker.changesFor(&bufferA).has_value();
    if (whole && patched + 1 < ChangeTracker::kRefreshFrames) {
      ADD_FAILURE() << "written whole after only " << patched << " patches";
    }
    patched = whole ? 0 : patched + 1;
    tracker.markWritten(&bufferA, whole);
    if (whole) {
      EXPECT_EQ(tracker.frame() % ChangeTracker::kRefreshFrames, 1u);
    }
  }
  EXPECT_LT(patched, ChangeTracker::kRefreshFrames);
}

}  // namespace
}  // namespace corvane::platform::display::detail
