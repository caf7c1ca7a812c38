/*
 * Builds stream frames from a 32-bit screen image. It composites the cursor in place, then
 * converts to NV12 ('420v') with libyuv. When the surface has the image's size, the conversion
 * writes straight into it, possibly only the changed rectangles a `ChangeTracker` reports.
 * Otherwise the image is converted at its own size into scratch memory and the two planes are
 * scaled into the surface, letterboxed by `placeImage` when the aspect ratio is kept. The deferred
 * variant converts into a picture buffer of the image's size instead, and leaves the scaling to a
 * closure that the surface runs when its planes are first read.
 */
#include "platform/display/detail/frame_conversion.h"

#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace corvane::platform::display::detail {

namespace {

// Worked example: destination 200, source 50, alpha 128 gives 50 + (200 * 127 + 127) / 255 = 50 +
// 100 = 150. The clamp keeps a source byte larger than its alpha from wrapping past 255.
std::uint8_t blend(std::uint8_t destination, std::uint32_t source, std::uint32_t alpha) {
  // Premultiplied source-over: d = s + d * (255 - a) / 255, rounded.
  const std::uint32_t value = source + (destination * (255U - alpha) + 127U) / 255U;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255U));
}

}  // namespace

void compositeCursor(const BgraImage& image, const CursorImage& cursor) {
  if (image.pixels == nullptr || cursor.width <= 0 || cursor.height <= 0) return;
  const auto count =
      static_cast<std::size_t>(cursor.width) * static_cast<std::size_t>(cursor.height);
  // The span must hold exactly width x height words, or the row arithmetic below would read
  // outside it.
  if (cursor.pixels.size() != count) return;
  // Clipped to the image: a cursor at x = -5 starts drawing at image column 0, reading cursor
  // column 5.
  const int x0 = std::max(0, cursor.x);
  const int y0 = std::max(0, cursor.y);
  const int x1 = std::min(image.width, cursor.x + cursor.width);
  const int y1 = std::min(image.height, cursor.y + cursor.height);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* row = image.pixels + static_cast<std::size_t>(y) * image.bytesPerRow;
    const std::size_t cursorRow =
        static_cast<std::size_t>(y - cursor.y) * static_cast<std::size_t>(cursor.width);
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t argb = cursor.pixels[cursorRow + static_cast<std::size_t>(x - cursor.x)];
      const std::uint32_t alpha = argb >> 24;
      // A word of all zeros would leave the pixel unchanged anyway, so it is skipped. Zero alpha
      // with non-zero colour still adds its colour.
      if (alpha == 0 && (argb & 0xFFFFFFU) == 0) continue;
      std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 4;
      pixel[0] = blend(pixel[0], argb & 0xFFU, alpha);
      pixel[1] = blend(pixel[1], (argb >> 8) & 0xFFU, alpha);
      pixel[2] = blend(pixel[2], (argb >> 16) & 0xFFU, alpha);
      // The result is stored as opaque.
      pixel[3] = 255;
    }
  }
}

namespace {

// Where the picture goes inside a surface of `width` x `height`: all of it, or the largest
// rectangle of the image's shape, centred on even coordinates (so the chroma samples line up).
struct Placement {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// Compares the two shapes by cross-multiplying in 64 bits. Example: 1280x1024 into 1920x1080 gives
// 1382400 < 1966080, so width = 1382400 / 1024 = 1350 and left = (1920 - 1350) / 2 = 285, rounded
// down to 284.
Placement placeImage(const BgraImage& image, int width, int height, bool preserveAspectRatio) {
  Placement fit{0, 0, width, height};
  if (!preserveAspectRatio) return fit;
  const auto widthByHeight = static_cast<std::int64_t>(image.width) * height;
  const auto heightByWidth = static_cast<std::int64_t>(image.height) * width;
  if (widthByHeight > heightByWidth) {
    // `max(1, ...)` keeps an extremely wide or tall image from getting a zero-sized picture.
    fit.height = std::max(1, static_cast<int>(heightByWidth / image.width));
  } else if (widthByHeight < heightByWidth) {
    fit.width = std::max(1, static_cast<int>(widthByHeight / image.height));
  }
  // Halving, then rounding down to even, keeps the chroma offset `fit.left / 2 * 2` on a whole
  // sample.
  fit.left = (width - fit.width) / 2 / 2 * 2;
  fit.top = (height - fit.height) / 2 / 2 * 2;
  return fit;
}

// An NV12 picture, or the area of one that is written: luma and interleaved chroma planes.
template <class Byte>
struct Nv12 {
  Byte* y = nullptr;
  int yStride = 0;
  Byte* uv = nullptr;
  int uvStride = 0;
  int width = 0;
  int height = 0;
};
using Nv12Planes = Nv12<const std::uint8_t>;
using Nv12Area = Nv12<std::uint8_t>;

// Scales the whole of `from` onto the whole of `to`, plane by plane.
void scalePicture(video::PlaneScaler& scaler, const Nv12Planes& from, const Nv12Area& to) {
  scaler.scale(from.y, from.yStride, from.width, from.height, to.y, to.yStride, to.width,
               to.height);
  scaler.scaleChroma(from.uv, from.uvStride, from.width, from.height, to.uv, to.uvStride, to.width,
                     to.height);
}

// Converts `image` into NV12 planes of its own size: all of it, or only what `changes` says
// differs from the frame the planes (known by their luma address) already hold.
bool convertPlanes(const BgraImage& image, const Nv12Area& to, ChangeTracker* changes) {
  const auto imageStride = static_cast<int>(image.bytesPerRow);
  std::optional<std::vector<PixelRect>> rects;
  // Without a tracker, or when the tracker answers nullopt, the whole image is converted and the
  // buffer is recorded as written whole. That restarts its `kRefreshFrames` count.
  if (changes != nullptr) rects = changes->changesFor(to.y);
  if (!rects) {
    if (libyuv::ARGBToNV12(image.pixels, imageStride, to.y, to.yStride, to.uv, to.uvStride,
                           image.width, image.height) != 0) {
      return false;
    }
    if (changes != nullptr) changes->markWritten(to.y, true);
    return true;
  }
  // An empty list writes nothing but still records the buffer as current.
  for (const PixelRect& rect : *rects) {
    // Even origins: the rectangle's chroma starts on a sample of the planes.
    const auto x = static_cast<std::size_t>(rect.x);
    const auto y = static_cast<std::size_t>(rect.y);
    // The chroma row is y / 2, and the byte offset is x: each chroma pair covers two pixels and
    // holds two bytes, so even x maps to x bytes.
    if (libyuv::ARGBToNV12(image.pixels + y * image.bytesPerRow + x * 4, imageStride,
                           to.y + y * static_cast<std::size_t>(to.yStride) + x, to.yStride,
                           to.uv + y / 2 * static_cast<std::size_t>(to.uvStride) + x, to.uvStride,
                           rect.width, rect.height) != 0) {
      return false;
    }
  }
  changes->markWritten(to.y, false);
  return true;
}

// Opaque black in video range: what the conversion makes of B = G = R = 0.
void fillBlack(video::Surface& surface) {
  // Luma 16 and chroma 128 are black in video range. The whole surface is filled, and the picture
  // is then scaled over its placement.
  std::memset(surface.baseAddressOfPlane(0), 16,
              surface.bytesPerRowOfPlane(0) * static_cast<std::size_t>(surface.heightOfPlane(0)));
  std::memset(surface.baseAddressOfPlane(1), 128,
              surface.bytesPerRowOfPlane(1) * static_cast<std::size_t>(surface.heightOfPlane(1)));
}

}  // namespace

bool convertIntoSurface(const BgraImage& image, video::Surface& surface, bool preserveAspectRatio,
                        ConversionScratch& scratch, ChangeTracker* changes) {
  if (image.pixels == nullptr || image.width < 1 || image.height < 1) return false;
  if (surface.pixelFormat() != video::kPixelFormat420YpCbCr8BiPlanarVideoRange) return false;
  const int width = surface.width();
  const int height = surface.height();
  std::uint8_t* y = surface.baseAddressOfPlane(0);
  std::uint8_t* uv = surface.baseAddressOfPlane(1);
  const auto yStride = static_cast<int>(surface.bytesPerRowOfPlane(0));
  const auto uvStride = static_cast<int>(surface.bytesPerRowOfPlane(1));
  const auto imageStride = static_cast<int>(image.bytesPerRow);
  // Only this same-size path passes `changes`; the scaled path always converts the whole image.
  if (image.width == width && image.height == height) {
    return convertPlanes(image, Nv12Area{y, yStride, uv, uvStride, width, height}, changes);
  }
  // The picture in NV12 at the captured size, in scratch memory that stays from frame to frame,
  // its planes then scaled into the surface. (libyuv's scalers of 32-bit and of interleaved
  // chroma images darken every sample by about 1%; the plane scaler keeps the values.)
  const Placement fit = placeImage(image, width, height, preserveAspectRatio);
  // The scratch picture is tightly packed. An odd width such as 1365 gives 683 chroma pairs, a
  // stride of 1366 bytes.
  const auto lumaStride = static_cast<std::size_t>(image.width);
  const int chromaWidth = (image.width + 1) / 2;
  const int chromaHeight = (image.height + 1) / 2;
  const auto chromaStride = static_cast<std::size_t>(chromaWidth) * 2;
  const std::size_t lumaBytes = lumaStride * static_cast<std::size_t>(image.height);
  const std::size_t needed = lumaBytes + chromaStride * static_cast<std::size_t>(chromaHeight);
  // The buffer only grows, so a later smaller image reuses it without reallocating.
  if (scratch.planes.size() < needed) scratch.planes.resize(needed);
  std::uint8_t* sy = scratch.planes.data();
  std::uint8_t* suv = sy + lumaBytes;
  if (libyuv::ARGBToNV12(image.pixels, imageStride, sy, static_cast<int>(lumaStride), suv,
                         static_cast<int>(chromaStride), image.width, image.height) != 0) {
    return false;
  }
  // Filled only when the picture leaves bars; a picture that fills the surface overwrites every
  // sample.
  if (fit.width != width || fit.height != height) fillBlack(surface);
  std::uint8_t* ty = y + static_cast<std::size_t>(fit.top) * static_cast<std::size_t>(yStride) +
                     static_cast<std::size_t>(fit.left);
  // `fit.top` and `fit.left` are even, so these offsets land on a chroma row and a chroma pair.
  std::uint8_t* tuv = uv +
                      static_cast<std::size_t>(fit.top / 2) * static_cast<std::size_t>(uvStride) +
                      static_cast<std::size_t>(fit.left / 2) * 2;
  scalePicture(scratch.scaler,
               Nv12Planes{sy, static_cast<int>(lumaStride), suv, static_cast<int>(chromaStride),
                          image.width, image.height},
               Nv12Area{ty, yStride, tuv, uvStride, fit.width, fit.height});
  return true;
}

video::SurfaceRef convertToSurface(const BgraImage& image, const video::PixelBufferPoolRef& pool,
                                   bool preserveAspectRatio, ConversionScratch& scratch,
                                   std::function<void()> onRelease, ChangeTracker* changes) {
  if (image.pixels == nullptr || image.width < 1 || image.height < 1 || !pool) return nullptr;
  video::SurfaceRef surface;
  if (video::Surface::create(pool, std::move(onRelease), &surface) != video::kReturnSuccess) {
    return nullptr;
  }
  if (!convertIntoSurface(image, *surface, preserveAspectRatio, scratch, changes)) return nullptr;
  return surface;
}

video::SurfaceRef convertToDeferredSurface(const BgraImage& image,
                                           const video::PixelBufferPoolRef& pool,
                                           const video::PixelBufferPoolRef& pictures,
                                           bool preserveAspectRatio, ConversionScratch& scratch,
                                           std::function<void()> onRelease,
                                           ChangeTracker* changes) {
  if (image.pixels == nullptr || image.width < 1 || image.height < 1 || !pool || !pictures) {
    return convertToSurface(image, pool, preserveAspectRatio, scratch, std::move(onRelease),
                            changes);
  }
  // The target size comes from the pool's attributes, because no surface exists yet.
  const video::PixelBufferPool::Attributes& target = pool->attributes();
  const video::PixelBufferPool::Attributes& picturesAre = pictures->attributes();
  const Placement fit = placeImage(image, target.width, target.height, preserveAspectRatio);
  // Deferral is used only when scaling is needed and the picture fills the whole target, since the
  // closure does no letterboxing. The picture buffers must also have the image's exact size.
  const bool deferrable =
      target.pixelFormat == video::kPixelFormat420YpCbCr8BiPlanarVideoRange &&
      picturesAre.pixelFormat == video::kPixelFormat420YpCbCr8BiPlanarVideoRange &&
      (image.width != target.width || image.height != target.height) && fit.width == target.width &&
      fit.height == target.height && picturesAre.width == image.width &&
      picturesAre.height == image.height;
  video::PixelBufferRef picture;
  // A `pictures` pool with no buffer free falls back to converting straight into a surface.
  if (!deferrable || pictures->createPixelBuffer(&picture) != video::kReturnSuccess) {
    return convertToSurface(image, pool, preserveAspectRatio, scratch, std::move(onRelease),
                            changes);
  }
  video::SurfaceRef surface;
  if (video::Surface::create(pool, std::move(onRelease), &surface) != video::kReturnSuccess) {
    return nullptr;
  }
  // The tracker is keyed by the picture's luma address here, so picture buffers reused from the
  // pool receive only changed rectangles.
  picture->lockBaseAddress(0);
  const bool converted = convertPlanes(
      image,
      Nv12Area{picture->baseAddressOfPlane(0), static_cast<int>(picture->bytesPerRowOfPlane(0)),
               picture->baseAddressOfPlane(1), static_cast<int>(picture->bytesPerRowOfPlane(1)),
               image.width, image.height},
      changes);
  picture->unlockBaseAddress(0);
  if (!converted) return nullptr;
  // Runs at most once, on the thread of the first reader of the planes; its own scaler, since
  // that thread is not the stream's.
  surface->setDeferredContent(picture, [picture, width = target.width, height = target.height](
                                           const std::vector<video::PixelBuffer::PlaneMemory>& to) {
    // With fewer than two planes to write into, nothing is scaled.
    if (to.size() < 2) return;
    picture->lockBaseAddress(video::kLockReadOnly);
    video::PlaneScaler scaler;
    scalePicture(
        scaler,
        Nv12Planes{picture->baseAddressOfPlane(0), static_cast<int>(picture->bytesPerRowOfPlane(0)),
                   picture->baseAddressOfPlane(1), static_cast<int>(picture->bytesPerRowOfPlane(1)),
                   picture->width(), picture->height()},
        Nv12Area{to[0].base, static_cast<int>(to[0].bytesPerRow), to[1].base,
                 static_cast<int>(to[1].bytesPerRow), width, height});
    picture->unlockBaseAddress(video::kLockReadOnly);
  });
  return surface;
}

}  // namespace corvane::platform::display::detail
