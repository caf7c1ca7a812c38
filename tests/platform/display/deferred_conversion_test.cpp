// Frames whose scaling to the stream's size is left to their first reader: every reader of the
// planes sees what the eager conversion writes, and the encoder's pixel transfer scales from
// the picture at the captured size without writing the planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/display/detail/frame_conversion.h"
#include "platform/video/pixel_transfer_session.h"

namespace corvane::platform::display::detail {
namespace {

// A 32-bit picture: every channel a smooth wave of its own period and direction.
struct Picture {
  // bytes owns the pixels view points into, four bytes per pixel with no row padding, so the
  // stride is width * 4.
  std::vector<std::uint8_t> bytes;
  BgraImage view;
  Picture(int width, int height) {
    constexpr double kPi = 3.14159265358979323846;
    bytes.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* pixel =
            bytes.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                               4;
        // Each wave keeps its channel within 28 to 228, so no value is clipped at 0 or 255; byte 3
        // stays opaque.
        pixel[0] = static_cast<std::uint8_t>(128 + 100 * std::sin(2 * kPi * x / 40.0));
        pixel[1] = static_cast<std::uint8_t>(128 + 100 * std::cos(2 * kPi * (x + y) / 50.0));
        pixel[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(2 * kPi * y / 30.0));
        pixel[3] = 255;
      }
    }
    view = BgraImage{bytes.data(), width, height, static_cast<std::size_t>(width) * 4};
  }
};

// count caps how many buffers can be out of the pool at once, which the last test uses with a
// pictures pool of one.
video::PixelBufferPoolRef poolOf(int width, int height, int count = 2) {
  video::PixelBufferPoolRef pool;
  video::PixelBufferPool::create(
      {width, height, video::kPixelFormat420YpCbCr8BiPlanarVideoRange, count}, &pool);
  return pool;
}

// The meaningful bytes of the '420v' planes, row after row (`base` gives a plane's address).
template <class Base>
std::vector<std::uint8_t> planeBytes(int width, int height, Base base,
                                     const std::vector<std::size_t>& strides) {
  std::vector<std::uint8_t> out;
  // Plane 0 has one luma byte per pixel; plane 1 holds interleaved Cb and Cr pairs at half
  // resolution rounded up, so a 67 by 41 frame gives 41 rows of 67 bytes, then 21 rows of 68.
  // Bytes past these in each row are skipped, so buffers with different strides still compare
  // equal.
  const int rows[2] = {height, (height + 1) / 2};
  const int rowBytes[2] = {width, (width + 1) / 2 * 2};
  for (std::size_t plane = 0; plane < 2; ++plane) {
    const std::uint8_t* start = base(plane);
    for (int row = 0; row < rows[plane]; ++row) {
      const std::uint8_t* line = start + static_cast<std::size_t>(row) * strides[plane];
      out.insert(out.end(), line, line + rowBytes[plane]);
    }
  }
  return out;
}

std::vector<std::uint8_t> surfaceBytes(const video::Surface& surface) {
  return planeBytes(surface.width(), surface.height(),
                    [&](std::size_t plane) { return surface.baseAddressOfPlane(plane); },
                    {surface.bytesPerRowOfPlane(0), surface.bytesPerRowOfPlane(1)});
}

// Locks read-only around the read; reading a buffer that wraps a deferred surface writes the
// planes, after which the surface holds no picture.
std::vector<std::uint8_t> bufferBytes(const video::PixelBufferRef& buffer) {
  buffer->lockBaseAddress(video::kLockReadOnly);
  auto bytes = planeBytes(buffer->width(), buffer->height(),
                          [&](std::size_t plane) { return buffer->baseAddressOfPlane(plane); },
                          {buffer->bytesPerRowOfPlane(0), buffer->bytesPerRowOfPlane(1)});
  buffer->unlockBaseAddress(video::kLockReadOnly);
  return bytes;
}

// imageWidth and imageHeight are the captured picture, width and height the stream's surface; the
// cases scale up, down and between odd sizes.
struct Sizes {
  const char* what;
  int imageWidth, imageHeight, width, height;
};
const Sizes kScaled[] = {
    {"current mode below the largest", 96, 54, 128, 72},
    {"stream smaller than the screen", 128, 72, 96, 54},
    {"odd sizes", 67, 41, 100, 61},
};

TEST(ConvertToDeferredSurface, EveryReaderOfThePlanesSeesTheEagerConversion) {
  for (const Sizes& s : kScaled) {
    SCOPED_TRACE(s.what);
    const Picture image(s.imageWidth, s.imageHeight);
    ConversionScratch scratch;
    // The eager conversion, aspect ratio not kept, is the reference every deferred reader must
    // match byte for byte.
    auto eager = convertToSurface(image.view, poolOf(s.width, s.height), false, scratch, nullptr);
    ASSERT_NE(eager, nullptr);
    const std::vector<std::uint8_t> want = surfaceBytes(*eager);

    auto pool = poolOf(s.width, s.height);
    auto pictures = poolOf(s.imageWidth, s.imageHeight);
    // Read through the surface itself.
    auto direct = convertToDeferredSurface(image.view, pool, pictures, false, scratch, nullptr);
    ASSERT_NE(direct, nullptr);
    ASSERT_NE(direct->deferredPicture(), nullptr) << "the scaling is left to the reader";
    EXPECT_EQ(surfaceBytes(*direct), want);
    EXPECT_EQ(direct->deferredPicture(), nullptr) << "written once, the picture goes";
    // Read through a buffer over the surface, as the screen recorder hands frames on.
    auto wrapped = convertToDeferredSurface(image.view, pool, pictures, false, scratch, nullptr);
    ASSERT_NE(wrapped, nullptr);
    video::PixelBufferRef buffer;
    ASSERT_EQ(video::createPixelBufferWithSurface(wrapped, &buffer), video::kReturnSuccess);
    EXPECT_NE(buffer->deferredPicture(), nullptr);
    // Reading through the buffer does the scaling; the surface then holds no picture, and reading
    // it directly gives the same bytes from its written planes.
    EXPECT_EQ(bufferBytes(buffer), want);
    EXPECT_EQ(wrapped->deferredPicture(), nullptr);
    EXPECT_EQ(surfaceBytes(*wrapped), want);
  }
}

TEST(ConvertToDeferredSurface, ThePixelTransferScalesFromThePictureOnce) {
  for (const Sizes& s : kScaled) {
    SCOPED_TRACE(s.what);
    const Picture image(s.imageWidth, s.imageHeight);
    ConversionScratch scratch;
    auto surface =
        convertToDeferredSurface(image.view, poolOf(s.width, s.height),
                                 poolOf(s.imageWidth, s.imageHeight), false, scratch, nullptr);
    ASSERT_NE(surface, nullptr);
    video::PixelBufferRef frame;
    ASSERT_EQ(video::createPixelBufferWithSurface(surface, &frame), video::kReturnSuccess);
    // The captured-size picture the surface still holds while its planes are unwritten.
    const video::PixelBufferRef picture = frame->deferredPicture();
    ASSERT_NE(picture, nullptr);

    // The encoder's destination: 'y420' of another size again.
    const int dw = 80;
    const int dh = 48;
    // Transfers into a fresh 80 by 48 three-plane buffer and keeps only widthOfPlane bytes of each
    // row, so row padding never enters the comparisons.
    auto transfer = [&](const video::PixelBufferRef& from) {
      video::PixelBufferRef to;
      EXPECT_EQ(video::PixelBuffer::create(dw, dh, video::kPixelFormat420YpCbCr8Planar, &to),
                video::kReturnSuccess);
      auto session = video::PixelTransferSession::create();
      session->setScalingMode(video::kPixelTransferScalingModeNormal);
      EXPECT_EQ(session->transferImage(from, to), video::kReturnSuccess);
      to->lockBaseAddress(video::kLockReadOnly);
      std::vector<std::uint8_t> bytes;
      for (std::size_t plane = 0; plane < 3; ++plane) {
        for (int row = 0; row < to->heightOfPlane(plane); ++row) {
          const std::uint8_t* line = to->baseAddressOfPlane(plane) +
                                     static_cast<std::size_t>(row) * to->bytesPerRowOfPlane(plane);
          bytes.insert(bytes.end(), line, line + to->widthOfPlane(plane));
        }
      }
      to->unlockBaseAddress(video::kLockReadOnly);
      return bytes;
    };
    // Transferring the frame must scale straight from its picture: the planes stay unwritten, and
    // the result equals transferring the picture itself.
    const std::vector<std::uint8_t> fromFrame = transfer(frame);
    EXPECT_NE(surface->deferredPicture(), nullptr) << "the transfer left the planes unwritten";
    EXPECT_EQ(fromFrame, transfer(picture)) << "scaled from the picture, once";

    // The same picture as scaling twice, but for the second filter's rounding and softening
    // (up to 4 levels here; a plane off by one sample is 15 and more apart on this picture).
    const std::vector<std::uint8_t> twice = transfer([&] {
      video::PixelBufferRef copy;
      auto eager = convertToSurface(image.view, poolOf(s.width, s.height), false, scratch, nullptr);
      EXPECT_EQ(video::createPixelBufferWithSurface(eager, &copy), video::kReturnSuccess);
      return copy;
    }());
    ASSERT_EQ(twice.size(), fromFrame.size());
    int worst = 0;
    for (std::size_t i = 0; i < twice.size(); ++i) {
      worst = std::max(worst, std::abs(twice[i] - fromFrame[i]));
    }
    // The bound of 6 still sits well below the gap of 15 or more that a plane shifted by one
    // sample would show on this picture.
    EXPECT_LE(worst, 6);
  }
}

TEST(ConvertToDeferredSurface, ConvertsEagerlyWhenNothingIsScaledOrNoPictureIsFree) {
  const Picture image(64, 36);
  ConversionScratch scratch;
  struct Case {
    const char* what;
    int width, height;  // the surface
    int pictureWidth, pictureHeight;
    bool keepAspectRatio;
  };
  // Each case leaves nothing to defer: the sizes already match, the picture is letterboxed into a
  // square surface with the aspect ratio kept, or the pictures pool is not the captured 64 by 36.
  const Case cases[] = {
      {"the captured size is the stream's", 64, 36, 64, 36, false},
      {"letterboxed", 64, 64, 64, 36, true},
      {"pictures of another size", 128, 72, 32, 18, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto surface = convertToDeferredSurface(image.view, poolOf(c.width, c.height),
                                            poolOf(c.pictureWidth, c.pictureHeight),
                                            c.keepAspectRatio, scratch, nullptr);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->deferredPicture(), nullptr);
  }
  // Every picture out: the next frame is converted eagerly, and the picture comes back with
  // the frame that held it.
  auto pool = poolOf(128, 72, 3);
  // A pictures pool of one: first takes the only picture, so second is converted eagerly, yet both
  // give the same bytes once read.
  auto pictures = poolOf(64, 36, 1);
  auto first = convertToDeferredSurface(image.view, pool, pictures, false, scratch, nullptr);
  auto second = convertToDeferredSurface(image.view, pool, pictures, false, scratch, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->deferredPicture(), nullptr);
  EXPECT_EQ(second->deferredPicture(), nullptr);
  EXPECT_EQ(surfaceBytes(*first), surfaceBytes(*second));
  // Only after both frames are released is the next conversion deferred again.
  first.reset();
  second.reset();
  auto third = convertToDeferredSurface(image.view, pool, pictures, false, scratch, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third->deferredPicture(), nullptr);
}

}  // namespace
}  // namespace corvane::platform::display::detail
