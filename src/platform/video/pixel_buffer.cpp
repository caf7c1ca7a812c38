/*
 * Builds and manages pixel buffers. `create` gets a layout from the detail helpers and memory that
 * is recycled or newly allocated, then wraps both with a callback that returns the block to
 * recycling. `createWithPlanes` builds the plane table with `layOutPlanes` and checks the caller's
 * memory against it. The plane getters read `planes_`, and the address getters answer only while a
 * lock count is above zero. Deferred content is stored under `fillMutex_` and run by the first
 * address request that sees `fillPending_` set, after which the picture and the work are dropped.
 */
#include "platform/video/pixel_buffer.h"

#include "platform/video/detail/pixel_memory.h"

namespace corvane::platform::video {
namespace {

// Bytes one sample of a plane takes.
std::size_t bytesPerSample(OSType format, std::size_t plane) {
  // Four bytes per pixel in the single plane.
  if (format == kPixelFormat32BGRA) return 4;
  // Plane 1 of '420v' interleaves Cb and Cr, so one sample there is a pair of two bytes. Luma and
  // the 'y420' chroma planes take one byte per sample.
  if (format == kPixelFormat420YpCbCr8BiPlanarVideoRange && plane == 1) return 2;
  return 1;
}

}  // namespace

PixelBuffer::PixelBuffer(int width, int height, OSType format)
    : width_(width), height_(height), format_(format) {}

PixelBuffer::~PixelBuffer() {
  // Runs the owner's callback, if one was given, when the last reference to the buffer goes.
  if (release_) release_();
}

bool PixelBuffer::layOutPlanes() {
  // Rounding up keeps a chroma sample for an odd last column or row: a width of 1921 gives 961.
  const int chromaWidth = (width_ + 1) / 2;
  const int chromaHeight = (height_ + 1) / 2;
  if (format_ == kPixelFormat420YpCbCr8BiPlanarVideoRange) {
    // Bases and strides stay zero here and are set by the caller that owns the memory.
    planes_ = {Plane{nullptr, 0, width_, height_}, Plane{nullptr, 0, chromaWidth, chromaHeight}};
  } else if (format_ == kPixelFormat420YpCbCr8Planar) {
    planes_ = {Plane{nullptr, 0, width_, height_}, Plane{nullptr, 0, chromaWidth, chromaHeight},
               Plane{nullptr, 0, chromaWidth, chromaHeight}};
  } else if (format_ == kPixelFormat32BGRA) {
    planes_ = {Plane{nullptr, 0, width_, height_}};
  } else {
    return false;
  }
  return true;
}

int PixelBuffer::create(int width, int height, OSType format, std::shared_ptr<PixelBuffer>* out) {
  if (out == nullptr) return kReturnInvalidArgument;
  *out = nullptr;
  detail::PixelLayout layout;
  const int status = detail::layOutPixels(width, height, format, &layout);
  if (status != kReturnSuccess) return status;
  std::unique_ptr<detail::PixelMemory> memory = detail::takeRecycledMemory(layout);
  if (!memory) memory = detail::PixelMemory::allocate(layout.totalBytes);
  if (!memory) return kReturnAllocationFailed;
  // The lambda captures the layout by value, so the block goes back to recycling under the shape
  // it was made for.
  return detail::wrapPixelMemory(
      layout, std::move(memory),
      [layout](std::unique_ptr<detail::PixelMemory> block) {
        detail::recycleMemory(layout, std::move(block));
      },
      out);
}

int PixelBuffer::createWithPlanes(int width, int height, OSType format,
                                  const std::vector<PlaneMemory>& planes, ReleaseCallback release,
                                  std::shared_ptr<PixelBuffer>* out) {
  if (out == nullptr) return kReturnInvalidArgument;
  *out = nullptr;
  if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension) {
    return kReturnInvalidSize;
  }
  // The constructor is private, which rules out `std::make_shared`.
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer(width, height, format));
  if (!buffer->layOutPlanes()) return kReturnInvalidPixelFormat;
  // There must be exactly one entry per plane: two for '420v', three for 'y420', one for 'BGRA'.
  if (planes.size() != buffer->planes_.size()) return kReturnInvalidArgument;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    Plane& plane = buffer->planes_[i];
    // For example, '420v' 1920 wide has a plane 1 width of 960, times 2 bytes, so its stride must
    // be at least 1920.
    const std::size_t rowBytes = static_cast<std::size_t>(plane.width) * bytesPerSample(format, i);
    if (planes[i].base == nullptr || planes[i].bytesPerRow < rowBytes) {
      return kReturnInvalidArgument;
    }
    plane.base = planes[i].base;
    plane.bytesPerRow = planes[i].bytesPerRow;
  }
  // Only a buffer that was made takes over the release duty.
  buffer->release_ = std::move(release);
  *out = std::move(buffer);
  return kReturnSuccess;
}

int PixelBuffer::widthOfPlane(std::size_t plane) const {
  // An index out of range answers 0 instead of failing.
  return plane < planes_.size() ? planes_[plane].width : 0;
}

int PixelBuffer::heightOfPlane(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].height : 0;
}

std::size_t PixelBuffer::bytesPerRowOfPlane(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].bytesPerRow : 0;
}

std::uint8_t* PixelBuffer::baseAddressOfPlane(std::size_t plane) const {
  if (plane >= planes_.size() || !isLocked()) return nullptr;
  // The acquire load pairs with the release store in `fillDeferredContent`, so the planes written
  // by the fill are visible here.
  if (fillPending_.load(std::memory_order_acquire)) fillDeferredContent();
  return planes_[plane].base;
}

// Unlike `baseAddressOfPlane`, this never runs the pending fill.
std::uint8_t* PixelBuffer::planeMemory(std::size_t plane) const {
  if (plane >= planes_.size() || !isLocked()) return nullptr;
  return planes_[plane].base;
}

void PixelBuffer::setDeferredContent(std::shared_ptr<PixelBuffer> picture, DeferredFill fill) {
  std::lock_guard<std::mutex> lock(fillMutex_);
  deferredPicture_ = std::move(picture);
  fill_ = std::move(fill);
  // A deferral is pending only when `fill` is non-empty, so passing an empty fill clears one.
  fillPending_.store(fill_ != nullptr, std::memory_order_release);
}

std::shared_ptr<PixelBuffer> PixelBuffer::deferredPicture() const {
  std::lock_guard<std::mutex> lock(fillMutex_);
  return deferredPicture_;
}

void PixelBuffer::fillDeferredContent() const {
  std::lock_guard<std::mutex> lock(fillMutex_);
  // Checked again under the mutex: a reader that waited while another ran the fill returns here
  // without running it a second time.
  if (!fillPending_.load(std::memory_order_relaxed)) return;
  std::vector<PlaneMemory> planes;
  planes.reserve(planes_.size());
  for (const Plane& plane : planes_) planes.push_back({plane.base, plane.bytesPerRow});
  if (fill_) fill_(planes);
  // Dropping the work and the picture lets go of this buffer's reference to the picture.
  fill_ = nullptr;
  deferredPicture_.reset();
  // Cleared only once the planes are written: a reader that sees it clear reads them whole.
  fillPending_.store(false, std::memory_order_release);
}

int PixelBuffer::lockBaseAddress(std::uint32_t flags) {
  // Only the read-only bit is accepted; any other bit set fails.
  if ((flags & ~kLockReadOnly) != 0) return kReturnInvalidArgument;
  (flags & kLockReadOnly ? readOnlyLocks_ : writableLocks_).fetch_add(1);
  return kReturnSuccess;
}

int PixelBuffer::unlockBaseAddress(std::uint32_t flags) {
  if ((flags & ~kLockReadOnly) != 0) return kReturnInvalidArgument;
  std::atomic<int>& counter = (flags & kLockReadOnly) ? readOnlyLocks_ : writableLocks_;
  // The CAS loop decrements only while the count is positive, so an extra unlock never drives it
  // negative. A failed compare_exchange_weak reloads `current`.
  int current = counter.load();
  while (current > 0) {
    if (counter.compare_exchange_weak(current, current - 1)) return kReturnSuccess;
  }
  return kReturnNotLocked;
}

bool PixelBuffer::isLocked() const {
  return readOnlyLocks_.load() > 0 || writableLocks_.load() > 0;
}

}  // namespace corvane::platform::video
