#include "platform/display/detail/frame_conversion.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "display_test_support.h"

namespace corvane::platform::display::detail {
namespace {

struct Image {
  std::vector<std::uint8_t> bytes;
  BgraImage view;
  Image(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    bytes.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      bytes[i] = b;
      bytes[i + 1] = g;
      bytes[i + 2] = r;
      bytes[i + 3] = 255;
    }
    view = BgraImage{bytes.data(), width, height, static_cast<std::size_t>(width) * 4};
  }
  const std::uint8_t* at(int x, int y) const {
    return bytes.data() + (static_cast<std::size_t>(y) * view.bytesPerRow) +
           static_cast<std::size_t>(x) * 4;
  }
};

TEST(CompositeCursor, BlendsPremultipliedPixelsSourceOver) {
  struct Case {
    const char* what;
    std::uint32_t argb;
    std::uint8_t b, g, r;  // result over a (B 100, G 100, R 100) pixel
  };
  const Case cases[] = {
      {"opaque white", 0xFFFFFFFF, 255, 255, 255},
      {"opaque red", 0xFFFF0000, 0, 0, 255},
      {"transparent", 0x00000000, 100, 100, 100},
      {"half black", 0x80000000, 50, 50, 50},
      {"half white (premultiplied)", 0x80808080, 178, 178, 178},
  };
  for (const Case& c : cases) {
    Image image(4, 4, 100, 100, 100);
    const std::vector<std::uint32_t> cursor(1, c.argb);
    compositeCursor(image.view, CursorImage{cursor, 1, 1, 2, 1});
    const std::uint8_t* pixel = image.at(2, 1);
    EXPECT_NEAR(pixel[0], c.b, 1) << c.what;
    EXPECT_NEAR(pixel[1], c.g, 1) << c.what;
    EXPECT_NEAR(pixel[2], c.r, 1) << c.what;
    EXPECT_EQ(image.at(1, 1)[0], 100) << c.what << ": neighbours untouched";
  }
}

TEST(CompositeCursor, ClipsAtTheEdgesAndIgnoresAMismatchedImage) {
  Image image(4, 4, 0, 0, 0);
  const std::vector<std::uint32_t> white(9, 0xFFFFFFFF);
  compositeCursor(image.view, CursorImage{white, 3, 3, -2, -2});  // only (0,0) is inside
  EXPECT_EQ(image.at(0, 0)[0], 255);
  EXPECT_EQ(image.at(1, 0)[0], 0);
  compositeCursor(image.view, CursorImage{white, 3, 3, 3, 3});  // only (3,3)
  EXPECT_EQ(image.at(3, 3)[0], 255);
  EXPECT_EQ(image.at(2, 3)[0], 0);
  compositeCursor(image.view, CursorImage{white, 3, 3, 100, 100});
  compositeCursor(image.view, CursorImage{white, 4, 4, 1, 1});  // 9 pixels for 16: ignored
  EXPECT_EQ(image.at(1, 1)[0], 0);
}

video::PixelBufferPoolRef poolOf(int width, int height, int count = 1) {
  video::PixelBufferPoolRef pool;
  video::PixelBufferPool::create(
      {width, height, video::kPixelFormat420YpCbCr8BiPlanarVideoRange, count}, &pool);
  return pool;
}

TEST(ConvertToSurface, ConvertsAndScalesToVideoRangeNv12) {
  Image image(64, 32, 0, 255, 0);  // green
  for (int y = 0; y < 32; ++y) {
    for (int x = 32; x < 64; ++x) {
      auto* pixel = const_cast<std::uint8_t*>(image.at(x, y));
      pixel[0] = 0;
      pixel[1] = 0;
      pixel[2] = 255;  // right half red
    }
  }
  ConversionScratch scratch;
  int released = 0;
  struct Size {
    int width;
    int height;
  };
  for (Size size : {Size{64, 32}, Size{128, 64}, Size{32, 16}}) {
    auto surface = convertToSurface(image.view, poolOf(size.width, size.height), false, scratch,
                                    [&released] { ++released; });
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->width(), size.width);
    EXPECT_EQ(surface->pixelFormat(), video::kPixelFormat420YpCbCr8BiPlanarVideoRange);
    EXPECT_TRUE(test::near(test::sampleAt(*surface, 2, 2), test::expectedYuv(0, 255, 0)));
    EXPECT_TRUE(
        test::near(test::sampleAt(*surface, size.width - 3, 2), test::expectedYuv(255, 0, 0)));
  }
  EXPECT_EQ(released, 3);
}

TEST(ConvertToSurface, LetterboxesWhenKeepingTheAspectRatio) {
  Image image(32, 32, 255, 255, 255);
  ConversionScratch scratch;
  auto pool = poolOf(64, 32);
  // A surface that held another picture before: the bars are drawn anew, not left over.
  Image red(64, 32, 0, 0, 255);
  ASSERT_NE(convertToSurface(red.view, pool, true, scratch, nullptr), nullptr);
  auto surface = convertToSurface(image.view, pool, true, scratch, nullptr);
  ASSERT_NE(surface, nullptr);
  EXPECT_TRUE(test::near(test::sampleAt(*surface, 2, 16), test::expectedYuv(0, 0, 0)));
  EXPECT_TRUE(test::near(test::sampleAt(*surface, 61, 16), test::expectedYuv(0, 0, 0)));
  EXPECT_TRUE(test::near(test::sampleAt(*surface, 32, 16), test::expectedYuv(255, 255, 255)));
}

TEST(ConvertToSurface, RefusesBadInputAndAnExhaustedPool) {
  ConversionScratch scratch;
  auto pool = poolOf(16, 16);
  EXPECT_EQ(convertToSurface(BgraImage{}, pool, false, scratch, nullptr), nullptr);
  Image image(4, 4, 0, 0, 0);
  EXPECT_EQ(convertToSurface(image.view, nullptr, false, scratch, nullptr), nullptr);
  auto held = convertToSurface(image.view, pool, false, scratch, nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(convertToSurface(image.view, pool, false, scratch, nullptr), nullptr)
      << "the pool's one surface is out";
  held.reset();
  EXPECT_NE(convertToSurface(image.view, pool, false, scratch, nullptr), nullptr);
}

// The conversion as it was done before frames were converted at the captured size: the 32-bit
// image scaled to the stream's size, then turned into NV12 there.
void referenceConversion(const BgraImage& image, int width, int height,
                         std::vector<std::uint8_t>* luma, std::vector<std::uint8_t>* chroma) {
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(width) * 4 *
                                   static_cast<std::size_t>(height));
  ASSERT_EQ(libyuv::ARGBScale(image.pixels, static_cast<int>(image.bytesPerRow), image.width,
                              image.height, scaled.data(), width * 4, width, height,
                              libyuv::kFilterBilinear),
            0);
  const int chromaStride = (width + 1) / 2 * 2;
  luma->assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  chroma->assign(
      static_cast<std::size_t>(chromaStride) * static_cast<std::size_t>((height + 1) / 2), 0);
  ASSERT_EQ(libyuv::ARGBToNV12(scaled.data(), width * 4, luma->data(), width, chroma->data(),
                               chromaStride, width, height),
            0);
}

// The largest difference between a plane of the surface and the reference plane.
int largestDifference(const video::Surface& surface, std::size_t plane,
                      const std::vector<std::uint8_t>& reference, int rowBytes) {
  int worst = 0;
  for (int row = 0; row < surface.heightOfPlane(plane); ++row) {
    const std::uint8_t* got = surface.baseAddressOfPlane(plane) +
                              static_cast<std::size_t>(row) * surface.bytesPerRowOfPlane(plane);
    const std::uint8_t* want =
        reference.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(rowBytes);
    for (int x = 0; x < rowBytes; ++x) worst = std::max(worst, std::abs(got[x] - want[x]));
  }
  return worst;
}

// A known picture: every channel a smooth wave of its own period and direction, steep enough
// (up to about 5 levels a pixel) that a plane shifted by one sample, mirrored or with its
// chroma swapped stands out, and smooth enough that scaling before or after the conversion
// differs by rounding only.
Image wavePicture(int width, int height) {
  Image image(width, height, 0, 0, 0);
  constexpr double kPi = 3.14159265358979323846;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* pixel = const_cast<std::uint8_t*>(image.at(x, y));
      pixel[0] = static_cast<std::uint8_t>(128 + 100 * std::sin(2 * kPi * x / 128.0));
      pixel[1] = static_cast<std::uint8_t>(128 + 100 * std::cos(2 * kPi * (x + y) / 150.0));
      pixel[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(2 * kPi * y / 100.0));
    }
  }
  return image;
}

TEST(ConvertToSurface, GivesThePicturesOfScalingBeforeConversionWithinRounding) {
  // At the captured size the conversion is the same call as before: equal to the sample.
  // Scaled, the earlier path lost up to 1% of every colour value in libyuv's 32-bit bilinear
  // filter (200 became 198), which the plane scaler does not: up to 4 levels apart, where a
  // plane off by one sample is 6 and more apart on this picture.
  struct Case {
    const char* what;
    int imageWidth, imageHeight, width, height;
    int tolerance;
  };
  const Case cases[] = {
      {"native mode (largest = current)", 1920, 1080, 1920, 1080, 0},
      {"current mode below the largest", 1920, 1080, 2560, 1440, 4},
      {"stream smaller than the screen", 2560, 1440, 1920, 1080, 4},
      {"odd sizes", 333, 199, 640, 361, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image image = wavePicture(c.imageWidth, c.imageHeight);
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;
    referenceConversion(image.view, c.width, c.height, &luma, &chroma);
    ConversionScratch scratch;
    auto surface = convertToSurface(image.view, poolOf(c.width, c.height), false, scratch, nullptr);
    ASSERT_NE(surface, nullptr);
    EXPECT_LE(largestDifference(*surface, 0, luma, c.width), c.tolerance) << "luma";
    EXPECT_LE(largestDifference(*surface, 1, chroma, (c.width + 1) / 2 * 2), c.tolerance)
        << "chroma";
  }
}

TEST(ConvertToSurface, KeepsAFlatColourExactlyAtEveryStreamSize) {
  const Image image(1920, 1080, 60, 120, 200);
  ConversionScratch scratch;
  auto native = convertToSurface(image.view, poolOf(1920, 1080), false, scratch, nullptr);
  ASSERT_NE(native, nullptr);
  const test::Yuv expected = test::sampleAt(*native, 5, 5);
  struct Size {
    int width, height;
  };
  for (Size size : {Size{2560, 1440}, Size{1280, 720}, Size{1921, 1081}}) {
    SCOPED_TRACE(size.width);
    auto surface =
        convertToSurface(image.view, poolOf(size.width, size.height), false, scratch, nullptr);
    ASSERT_NE(surface, nullptr);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{size.width / 2, size.height / 3},
                        std::pair{size.width - 1, size.height - 1}}) {
      const test::Yuv got = test::sampleAt(*surface, x, y);
      EXPECT_TRUE(test::near(got, expected, 0))
          << x << "," << y << ": " << got.y << " " << got.cb << " " << got.cr;
    }
  }
}

// Where a profile of samples (sample i at position offset + i * spacing) crosses halfway
// between its lowest and highest values, by linear interpolation: the midpoints of its edges.
std::vector<double> edgeMidpoints(const std::vector<int>& samples, double offset, double spacing) {
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  const double level = (*low + *high) / 2.0;
  std::vector<double> midpoints;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double a = samples[i - 1] - level;
    const double b = samples[i] - level;
    if ((a < 0) != (b < 0)) {
      midpoints.push_back(offset + spacing * (static_cast<double>(i - 1) + a / (a - b)));
    }
  }
  return midpoints;
}

// One row or column of a surface's plane (chroma: the Cr channel).
std::vector<int> profile(const video::Surface& surface, std::size_t plane, bool row, int at) {
  const int width = plane == 0 ? surface.width() : (surface.width() + 1) / 2;
  const int length = row ? width : surface.heightOfPlane(plane);
  const std::size_t step = plane == 0 ? 1 : 2;
  std::vector<int> samples;
  for (int i = 0; i < length; ++i) {
    const int x = row ? i : at;
    const int y = row ? at : i;
    samples.push_back(surface.baseAddressOfPlane(
        plane)[static_cast<std::size_t>(y) * surface.bytesPerRowOfPlane(plane) +
               static_cast<std::size_t>(x) * step + (plane == 0 ? 0 : 1)]);
  }
  return samples;
}

TEST(ConvertToSurface, PutsTheColourOfAnEdgeOnItsBrightnessAtEveryRatio) {
  // A blue rectangle on red, its sides a tenth of the picture in from each border (at odd and
  // even columns and rows): on the stream, the midpoint of each edge in Cr lies within half a
  // pixel of the midpoint in luma, at both ends of the picture. (A chroma sample covers luma
  // samples 2j and 2j + 1.) Scaling the chroma plane on its own ratio put them 1.2 px apart
  // when growing a small screen to the stream, and 0.85 px apart for an odd-sized screen.
  struct Case {
    int imageWidth, imageHeight, width, height;
  };
  const Case cases[] = {
      {640, 480, 2560, 1440},  {800, 600, 2560, 1440},   {1707, 960, 1366, 768},
      {1280, 720, 2560, 1440}, {1920, 1080, 2560, 1440}, {2560, 1440, 1920, 1080},
      {1366, 768, 1920, 1080}, {1365, 767, 1920, 1080},  {1919, 1079, 1280, 720},
      {1280, 720, 640, 360},   {1280, 1024, 1280, 1440}, {1707, 960, 1707, 1199},
      {333, 199, 1280, 721},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.imageWidth << "x" << c.imageHeight << " -> " << c.width << "x" << c.height);
    Image image(c.imageWidth, c.imageHeight, 0, 0, 255);
    const int left = c.imageWidth / 10 | 1;
    const int right = c.imageWidth - c.imageWidth / 10;
    const int top = c.imageHeight / 10;
    const int bottom = c.imageHeight - (c.imageHeight / 10 | 1);
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        auto* pixel = const_cast<std::uint8_t*>(image.at(x, y));
        pixel[0] = 255;
        pixel[2] = 0;
      }
    }
    ConversionScratch scratch;
    auto surface = convertToSurface(image.view, poolOf(c.width, c.height), false, scratch, nullptr);
    ASSERT_NE(surface, nullptr);
    for (bool row : {true, false}) {
      // Through the middle of the rectangle, on a chroma row (column) and its first luma one.
      const int chromaAt = (row ? c.height : c.width) / 4;
      const std::vector<double> luma = edgeMidpoints(profile(*surface, 0, row, 2 * chromaAt), 0, 1);
      const std::vector<double> chroma = edgeMidpoints(profile(*surface, 1, row, chromaAt), 0.5, 2);
      ASSERT_EQ(luma.size(), 2U) << (row ? "row" : "column");
      ASSERT_EQ(chroma.size(), 2U) << (row ? "row" : "column");
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(chroma[i], luma[i], 0.5)
            << (row ? "row" : "column") << ", edge " << i << ": luma at " << luma[i];
      }
    }
  }
}

// The planes of a surface, row by row without padding.
std::vector<std::uint8_t> planesOf(const video::Surface& surface) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t plane = 0; plane < 2; ++plane) {
    const std::size_t rowBytes = plane == 0
                                     ? static_cast<std::size_t>(surface.width())
                                     : static_cast<std::size_t>((surface.width() + 1) / 2) * 2;
    for (int row = 0; row < surface.heightOfPlane(plane); ++row) {
      const std::uint8_t* from = surface.baseAddressOfPlane(plane) +
                                 static_cast<std::size_t>(row) * surface.bytesPerRowOfPlane(plane);
      bytes.insert(bytes.end(), from, from + rowBytes);
    }
  }
  return bytes;
}

// A frame converted only where it changed, into a reused buffer, is the frame converted whole:
// native surfaces and (when the stream is scaled) the pictures at the captured size.
TEST(ConvertChanged, ReusedBuffersMatchAWholeConversionFrameAfterFrame) {
  struct Case {
    const char* what;
    int imageWidth, imageHeight;
    int surfaceWidth, surfaceHeight;
  };
  const Case cases[] = {
      {"native", 320, 192, 320, 192},
      {"native, odd size", 203, 117, 203, 117},
      {"scaled from the picture", 320, 192, 480, 288},
      {"scaled from an odd picture", 203, 117, 406, 234},
  };
  for (const Case& c : cases) {
    Image image(c.imageWidth, c.imageHeight, 0, 0, 0);
    std::srand(7);
    auto paint = [&](const PixelRect& r) {
      for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x; x < r.x + r.width; ++x) {
          std::uint8_t* pixel = image.bytes.data() +
                                static_cast<std::size_t>(y) * image.view.bytesPerRow +
                                static_cast<std::size_t>(x) * 4;
          for (int k = 0; k < 3; ++k) pixel[k] = static_cast<std::uint8_t>(std::rand() % 256);
        }
      }
    };
    paint({0, 0, c.imageWidth, c.imageHeight});
    const bool scaled = c.imageWidth != c.surfaceWidth;
    auto surfaces = poolOf(c.surfaceWidth, c.surfaceHeight, 3);
    auto pictures = scaled ? poolOf(c.imageWidth, c.imageHeight, 3) : nullptr;
    auto referenceSurfaces = poolOf(c.surfaceWidth, c.surfaceHeight, 1);
    auto referencePictures = scaled ? poolOf(c.imageWidth, c.imageHeight, 1) : nullptr;
    ConversionScratch scratch;
    ConversionScratch referenceScratch;
    ChangeTracker tracker;
    tracker.reset(c.imageWidth, c.imageHeight);
    for (int frame = 0; frame < 12; ++frame) {
      std::vector<PixelRect> changed;
      if (frame > 0) {
        // Odd places and sizes, one touching the right and bottom edges.
        const int x = std::rand() % c.imageWidth;
        const int y = std::rand() % c.imageHeight;
        changed.push_back({x | 1, y | 1, 1 + std::rand() % 40, 1 + std::rand() % 30});
        changed.push_back({c.imageWidth - 3, c.imageHeight - 3, 3, 3});
        for (PixelRect& r : changed) {
          r.width = std::min(r.width, c.imageWidth - r.x);
          r.height = std::min(r.height, c.imageHeight - r.y);
          paint(r);
        }
      }
      tracker.addFrame(changed);
      auto surface = convertToDeferredSurface(image.view, surfaces, pictures, false, scratch,
                                              nullptr, &tracker);
      auto reference = convertToDeferredSurface(image.view, referenceSurfaces, referencePictures,
                                                false, referenceScratch, nullptr);
      ASSERT_NE(surface, nullptr) << c.what;
      ASSERT_NE(reference, nullptr) << c.what;
      ASSERT_EQ(planesOf(*surface), planesOf(*reference)) << c.what << ", frame " << frame;
    }
  }
}

}  // namespace
}  // namespace corvane::platform::display::detail
