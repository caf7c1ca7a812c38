/*
 * Surfaces are built either on a new pixel buffer or on one taken from a pool, and the buffer is
 * locked at creation and unlocked only when the surface is destroyed. After the unlock, the
 * surface drops the buffer and then runs its release callback. The plane accessors forward to that
 * buffer. `createPixelBufferWithSurface` builds a second buffer over the same plane memory, which
 * counts as one use of the surface and keeps it alive until that buffer's release callback runs.
 * If the surface has deferred content, that deferral is carried over to the new buffer.
 */
#include "platform/video/surface.h"

#include <utility>

namespace corvane::platform::video {

int Surface::create(int width, int height, OSType format, std::function<void()> onRelease,
                    std::shared_ptr<Surface>* out) {
  // `*out` is cleared before any other check, so every failure below leaves it null.
  if (out == nullptr) return kReturnInvalidArgument;
  *out = nullptr;
  PixelBufferRef memory;
  const int status = PixelBuffer::create(width, height, format, &memory);
  if (status != kReturnSuccess) return status;
  // The buffer stays locked for the surface's whole life; the matching unlock is in the
  // destructor.
  memory->lockBaseAddress(0);
  out->reset(new Surface(width, height, format, std::move(memory), std::move(onRelease)));
  return kReturnSuccess;
}

int Surface::create(const std::shared_ptr<PixelBufferPool>& pool, std::function<void()> onRelease,
                    std::shared_ptr<Surface>* out) {
  if (out == nullptr) return kReturnInvalidArgument;
  *out = nullptr;
  if (!pool) return kReturnInvalidArgument;
  PixelBufferRef memory;
  const int status = pool->createPixelBuffer(&memory);
  if (status != kReturnSuccess) return status;
  memory->lockBaseAddress(0);
  const PixelBufferPool::Attributes& attributes = pool->attributes();
  // Size and format come from the pool's attributes, not from the buffer itself.
  out->reset(new Surface(attributes.width, attributes.height, attributes.pixelFormat,
                         std::move(memory), std::move(onRelease)));
  return kReturnSuccess;
}

Surface::Surface(int width, int height, OSType format, PixelBufferRef memory,
                 std::function<void()> onRelease)
    : width_(width),
      height_(height),
      format_(format),
      memory_(std::move(memory)),
      onRelease_(std::move(onRelease)) {}

Surface::~Surface() {
  // The unlock pairs with the lock in `create`, and the release callback runs only after the
  // memory has been dropped.
  memory_->unlockBaseAddress(0);
  memory_.reset();
  if (onRelease_) onRelease_();
}

std::size_t Surface::planeCount() const {
  // A non-planar image still has its one plane of memory.
  return memory_->isPlanar() ? memory_->planeCount() : 1;
}

std::uint8_t* Surface::baseAddressOfPlane(std::size_t plane) const {
  return memory_->baseAddressOfPlane(plane);
}

std::uint8_t* Surface::planeMemory(std::size_t plane) const { return memory_->planeMemory(plane); }

void Surface::setDeferredContent(PixelBufferRef picture, PixelBuffer::DeferredFill fill) {
  memory_->setDeferredContent(std::move(picture), std::move(fill));
}

std::size_t Surface::bytesPerRowOfPlane(std::size_t plane) const {
  return memory_->bytesPerRowOfPlane(plane);
}

int Surface::heightOfPlane(std::size_t plane) const { return memory_->heightOfPlane(plane); }

int createPixelBufferWithSurface(const SurfaceRef& surface, PixelBufferRef* out) {
  if (out == nullptr) return kReturnInvalidArgument;
  *out = nullptr;
  if (!surface) return kReturnInvalidArgument;
  std::vector<PixelBuffer::PlaneMemory> planes;
  for (std::size_t i = 0; i < surface->planeCount(); ++i) {
    // `planeMemory` is used here rather than `baseAddressOfPlane`, so wrapping the surface does
    // not trigger its deferred fill.
    planes.push_back({surface->planeMemory(i), surface->bytesPerRowOfPlane(i)});
  }
  // The use is counted before the buffer exists; on failure it is taken back, so the count stays
  // balanced.
  surface->incrementUseCount();
  SurfaceRef keep = surface;
  const int status = PixelBuffer::createWithPlanes(
      surface->width(), surface->height(), surface->pixelFormat(), planes,
      [keep]() mutable {
        keep->decrementUseCount();
        keep.reset();
      },
      out);
  if (status != kReturnSuccess) {
    surface->decrementUseCount();
    return status;
  }
  // The buffer's planes are the surface's: writing the surface's deferred content fills both.
  if (PixelBufferRef picture = surface->deferredPicture()) {
    (*out)->setDeferredContent(std::move(picture),
                               [surface](const std::vector<PixelBuffer::PlaneMemory>&) {
                                 // The fill writes the surface's planes, which are the new
                                 // buffer's planes too.
                                 surface->fillDeferredContent();
                               });
  }
  return status;
}

}  // namespace corvane::platform::video
