// ChangeTracker: which parts of a screen image changed from one captured frame to the next, so
// that a reused buffer holding an earlier frame is brought up to date by converting only what
// changed since it was last written.
//
// Frames are numbered from 1. The tracker keeps the changes of its last `kHistory` frames as a
// grid of tiles, and for each buffer (known by the address of its memory) the frame it holds.
// A buffer gets the whole image when the tracker does not know it, when it is older than the
// history, when it has not been written whole for `kRefreshFrames` frames (a change the X
// server did not report is then mended within a few seconds), or when most of it changed.
//
// A pool keeps its buffers' memory for its whole life, so an address stays one buffer's until
// the pool goes; the owner calls `reset` whenever it makes its pools again.
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace corvane::platform::display::detail {

// A rectangle of an image, in pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

class ChangeTracker {
 public:
  static constexpr int kTileWidth = 64;   // even, so a tile's chroma starts on a sample
  static constexpr int kTileHeight = 16;  // even
  static constexpr std::uint64_t kHistory = 16;
  static constexpr std::uint64_t kRefreshFrames = 125;

  // Forgets every frame and buffer; images are now `width` x `height`.
  void reset(int width, int height);

  // A new frame whose image differs from the previous frame's only inside `changed` (image
  // coordinates; what lies outside the image is ignored).
  void addFrame(std::span<const PixelRect> changed);

  // What must be written into the buffer at `key` for it to hold the current frame: nullopt for
  // the whole image, else rectangles (possibly none) whose origins are even and whose ends are
  // even or the image's edge, so that each covers whole chroma samples.
  std::optional<std::vector<PixelRect>> changesFor(const void* key) const;

  // The buffer at `key` now holds the current frame; `whole` when all of it was written.
  void markWritten(const void* key, bool whole);

  std::uint64_t frame() const { return frame_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Written {
    std::uint64_t frame = 0;
    std::uint64_t wholeFrame = 0;
  };

  std::size_t tileCount() const;
  std::size_t tileIndex(std::int64_t row, std::int64_t column) const;
  std::vector<std::uint8_t>& tilesOf(std::uint64_t frame);
  const std::vector<std::uint8_t>& tilesOf(std::uint64_t frame) const;
  std::vector<PixelRect> rectsOf(const std::vector<std::uint8_t>& tiles) const;

  int width_ = 0;
  int height_ = 0;
  int columns_ = 0;
  int rows_ = 0;
  std::uint64_t frame_ = 0;
  std::vector<std::vector<std::uint8_t>> history_ =
      std::vector<std::vector<std::uint8_t>>(kHistory);  // changed tiles by frame % kHistory
  std::unordered_map<const void*, Written> buffers_;
};

}  // namespace corvane::platform::display::detail
