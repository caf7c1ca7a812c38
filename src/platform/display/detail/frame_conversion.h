// Turning a screen image into a stream frame: the cursor composited into the 32-bit image, then
// the image converted to 4:2:0 and scaled to the stream's size in a '420v' surface. Shared by both
// backends. Pure functions over the given memory; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/display/detail/change_tracker.h"
#include "platform/video/pixel_buffer_pool.h"
#include "platform/video/plane_scaler.h"
#include "platform/video/surface.h"

namespace corvane::platform::display::detail {

// A 32-bit image in memory: bytes B, G, R, A per pixel (X11's 32-bit layout).
struct BgraImage {
  std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
};

// A cursor image: premultiplied ARGB words (A in the top byte), row after row, placed with its
// top-left corner at (x, y) of the screen image.
struct CursorImage {
  std::span<const std::uint32_t> pixels;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};

// Blends the cursor over the image (source-over); parts outside the image are skipped, and a
// cursor whose pixel count does not match its size is ignored.
void compositeCursor(const BgraImage& image, const CursorImage& cursor);

// What a conversion keeps from frame to frame: the picture at the captured size and the
// scaler's tables. One per stream (used by one thread at a time).
struct ConversionScratch {
  std::vector<std::uint8_t> planes;
  video::PlaneScaler scaler;
};

// Writes `image` into `surface` ('420v'), scaled to the surface's size (letterboxed in black
// when `preserveAspectRatio` is set and the shapes differ). The image is converted at its own
// size first and the 4:2:0 planes are scaled afterwards, so the scaling moves 1.5 bytes a
// pixel instead of 4; `scratch` keeps that picture between calls (its memory is reused).
// False for a bad image or surface.
//
// `changes` (optional) is consulted only when the image and the surface have one size: the
// surface's memory is then brought up from the frame it last held by converting only the parts
// that changed since (change_tracker.h).
bool convertIntoSurface(const BgraImage& image, video::Surface& surface, bool preserveAspectRatio,
                        ConversionScratch& scratch, ChangeTracker* changes = nullptr);

// A '420v' surface from `pool` (whose size is the stream's) holding `image` as above; its
// memory goes back to the pool when it dies, and `onRelease` runs. nullptr for a bad image,
// when all of the pool's buffers are out, or when memory runs out.
video::SurfaceRef convertToSurface(const BgraImage& image, const video::PixelBufferPoolRef& pool,
                                   bool preserveAspectRatio, ConversionScratch& scratch,
                                   std::function<void()> onRelease,
                                   ChangeTracker* changes = nullptr);

// As convertToSurface, for a stream whose frames are mostly read by a reader that scales them
// again (the encoder's pixel transfer): when the image's size differs from the surface's and
// the image fills the whole surface, the image is converted at its own size into a buffer of
// `pictures` (whose size must be the image's, '420v') and the surface keeps that as deferred
// content (pixel_buffer.h). A pixel transfer then scales from it once; any other reader gets
// the planes written as convertIntoSurface writes them. Otherwise, and when `pictures` has no
// buffer free, as convertToSurface. With `changes`, the buffers written at the image's own size
// (the surfaces when the sizes match, else the pictures) are brought up to date by converting
// only what changed.
video::SurfaceRef convertToDeferredSurface(const BgraImage& image,
                                           const video::PixelBufferPoolRef& pool,
                                           const video::PixelBufferPoolRef& pictures,
                                           bool preserveAspectRatio, ConversionScratch& scratch,
                                           std::function<void()> onRelease,
                                           ChangeTracker* changes = nullptr);

}  // namespace corvane::platform::display::detail
