/*
 * Records, frame by frame, which 64x16 tiles of the screen image changed, and answers for a given
 * buffer which rectangles must be rewritten to bring it up to the current frame. `addFrame` marks
 * tiles in a ring of per-frame grids. `changesFor` ORs the grids of the frames since the buffer's
 * entry and turns the union into rectangles. `markWritten` records the frame a buffer now holds.
 * `reset` must come first; it sets the grid size that every other call indexes by.
 */
#include "platform/display/detail/change_tracker.h"

#include <algorithm>

namespace corvane::platform::display::detail {

// Negative sizes become zero, which gives an empty grid.
void ChangeTracker::reset(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  // Rounded up, so partial tiles at the right and bottom edges count: 1920x1080 gives 30 columns
  // and 68 rows.
  columns_ = (width_ + kTileWidth - 1) / kTileWidth;
  rows_ = (height_ + kTileHeight - 1) / kTileHeight;
  frame_ = 0;
  for (auto& tiles : history_) tiles.assign(tileCount(), 0);
  // Buffer addresses from earlier pools mean nothing for the new size, so every buffer will get
  // the whole image next time.
  buffers_.clear();
}

std::size_t ChangeTracker::tileCount() const {
  return static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_);
}

std::size_t ChangeTracker::tileIndex(std::int64_t row, std::int64_t column) const {
  return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
         static_cast<std::size_t>(column);
}

// Ring slot: frame 17 reuses frame 1's slot, so a frame's grid is valid only while it is among the
// last `kHistory`.
std::vector<std::uint8_t>& ChangeTracker::tilesOf(std::uint64_t frame) {
  return history_[frame % kHistory];
}

const std::vector<std::uint8_t>& ChangeTracker::tilesOf(std::uint64_t frame) const {
  return history_[frame % kHistory];
}

void ChangeTracker::addFrame(std::span<const PixelRect> changed) {
  ++frame_;
  auto& tiles = tilesOf(frame_);
  std::fill(tiles.begin(), tiles.end(), 0);
  for (const PixelRect& rect : changed) {
    // Clipped in 64 bits: a rectangle from the server may reach past the int range.
    const auto left = std::max<std::int64_t>(rect.x, 0);
    const auto top = std::max<std::int64_t>(rect.y, 0);
    const auto right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, width_);
    const auto bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, height_);
    // A rectangle that lies wholly outside the image, or has zero or negative size, marks nothing.
    if (left >= right || top >= bottom) continue;
    // Inclusive tile range: with x = -10 and width 80, left is 0 and right is 70, so columns 0 and
    // (70 - 1) / 64 = 1 are marked.
    for (auto row = top / kTileHeight; row <= (bottom - 1) / kTileHeight; ++row) {
      for (auto column = left / kTileWidth; column <= (right - 1) / kTileWidth; ++column) {
        tiles[tileIndex(row, column)] = 1;
      }
    }
  }
}

std::optional<std::vector<PixelRect>> ChangeTracker::changesFor(const void* key) const {
  const auto found = buffers_.find(key);
  // Frame 0 means the entry was made before any frame was added; that is treated like an unknown
  // buffer.
  if (found == buffers_.end() || found->second.frame == 0) return std::nullopt;
  const Written& written = found->second;
  // Beyond the history, the grids of the frames in between have already been overwritten.
  if (written.frame > frame_ || frame_ - written.frame >= kHistory) return std::nullopt;
  // Never written whole leaves `wholeFrame` at 0, so from frame 125 on such a buffer gets the
  // whole image.
  if (frame_ - written.wholeFrame >= kRefreshFrames) return std::nullopt;
  std::vector<std::uint8_t> tiles(tileCount(), 0);
  for (std::uint64_t frame = written.frame + 1; frame <= frame_; ++frame) {
    const auto& changed = tilesOf(frame);
    for (std::size_t i = 0; i < tiles.size(); ++i) tiles[i] |= changed[i];
  }
  // Past three quarters of the image, one pass over all of it costs no more.
  const auto count = static_cast<std::size_t>(std::count(tiles.begin(), tiles.end(), 1));
  // With 100 tiles, 76 changed gives 304 > 300 and the whole image; 75 still gives rectangles.
  if (count * 4 > tiles.size() * 3) return std::nullopt;
  return rectsOf(tiles);
}

// One rectangle for each run of changed tiles in a row of tiles, grown downwards while the
// rows below have the same run.
std::vector<PixelRect> ChangeTracker::rectsOf(const std::vector<std::uint8_t>& tiles) const {
  std::vector<PixelRect> rects;
  std::vector<std::size_t> open;  // rectangles the previous row of tiles may still extend
  for (int row = 0; row < rows_; ++row) {
    std::vector<std::size_t> next;
    const int top = row * kTileHeight;
    // The bottom row of tiles may be short: 1080 - 1072 leaves 8 pixels.
    const int height = std::min(kTileHeight, height_ - top);
    for (int column = 0; column < columns_;) {
      if (tiles[tileIndex(row, column)] == 0) {
        ++column;
        continue;
      }
      int end = column;
      while (end < columns_ && tiles[tileIndex(row, end)] != 0) ++end;
      const int left = column * kTileWidth;
      const int width = std::min(end * kTileWidth, width_) - left;
      const auto above = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
        return rects[i].x == left && rects[i].width == width;
      });
      // A run extends the rectangle above only when its left and width match exactly; otherwise a
      // new rectangle starts. A rectangle whose run is absent from this row is left out of `next`,
      // and that closes it.
      if (above != open.end()) {
        rects[*above].height += height;
        next.push_back(*above);
      } else {
        rects.push_back(PixelRect{left, top, width, height});
        next.push_back(rects.size() - 1);
      }
      column = end;
    }
    open = std::move(next);
  }
  return rects;
}

void ChangeTracker::markWritten(const void* key, bool whole) {
  // `operator[]` creates the entry for a new buffer, with `wholeFrame` 0 until a whole write.
  Written& written = buffers_[key];
  written.frame = frame_;
  if (whole) written.wholeFrame = frame_;
}

}  // namespace corvane::platform::display::detail
