// Bilinear scaling of one plane of 8-bit samples (a luma or one chroma plane), the scaling that
// the capture and the pixel transfer do for every frame. Where libyuv would run its generic
// bilinear scaler (any ratio other than its special ones), this one does the same work with
// the same sample positions, its column filter running on AVX2 (byte shuffles, or gathers for
// large ratios; several times as fast here) when the processor has it; results are within 1
// of libyuv's. Every other case (libyuv's own scalers for halves, three quarters, three
// eighths, quarters and doubling among them), and a processor without AVX2, goes to libyuv
// itself. The chroma plane of a 4:2:0 picture is scaled with positions of its own, taken from
// its luma's (`scaleChroma`).
//
// Threads: one scaler per thread (it keeps the column tables and a row buffer between calls).
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::platform::video {

class PlaneScaler {
 public:
  // Where the samples along one axis come from: destination sample i reads the source at
  // start + i * step (16.16 fixed point, in source samples, from the first sample's centre;
  // positions outside the plane take its edge).
  struct Axis {
    std::int64_t start = 0;
    std::int64_t step = 0;
  };

  // Scales `source` (`sourceWidth` x `sourceHeight`) to fill `destination`.
  void scale(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
             std::uint8_t* destination, int destinationStride, int width, int height);
  // The same for a plane of interleaved pairs (the CbCr plane of '420v'), each of the two
  // channels scaled on its own; sizes count pairs. Where libyuv has to do it, the plane is split
  // and merged around it (libyuv's own interleaved scaler pulls every sample towards 0).
  void scaleInterleaved(const std::uint8_t* source, int sourceStride, int sourceWidth,
                        int sourceHeight, std::uint8_t* destination, int destinationStride,
                        int width, int height);
  // The interleaved CbCr plane of a 4:2:0 picture of `sourceWidth` x `sourceHeight` (luma
  // samples; the plane has half of each, rounded up) scaled along with that picture's luma
  // to `width` x `height` (luma samples again). Each chroma sample is read where `scale`
  // reads the two luma samples it covers, so a colour stays on its edge whatever the ratio,
  // odd sizes included (scaling the plane on its own ratio would not do that when growing, nor
  // when a size is odd).
  void scaleChroma(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
                   std::uint8_t* destination, int destinationStride, int width, int height);

 private:
  // Source column and weights of every destination column, for one pair of widths.
  struct Columns {
    int sourceWidth = 0;
    int width = 0;
    int channels = 1;                  // interleaved channels; the tables have one entry a byte
    Axis axis;                         // the positions the tables were made for
    bool identity = false;             // every column is its source column
    std::vector<std::int32_t> index;   // first source sample
    std::vector<std::int32_t> weight;  // (256 - f) | (f << 16), f the second sample's share
    int vectorEnd = 0;                 // columns before this one are safe for 4-byte gathers
    // Where the four columns of each group start in the source, and the byte shuffle that
    // picks their sample pairs out of 16 bytes from there; columns before `shuffleEnd` (0
    // when groups span more than 16 bytes) take this faster way.
    std::vector<std::int32_t> groupStart;
    std::vector<std::uint8_t> shuffle;  // 16 per group
    int shuffleEnd = 0;
  };
  const Columns& columnsFor(int sourceWidth, int width, int channels, Axis axis);
  // Scales with the own filter at the given positions.
  void scaleAt(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
               std::uint8_t* destination, int destinationStride, int width, int height,
               int channels, Axis columns, Axis rows);
  // Scales with the own filter where it applies; false when libyuv is to do it.
  bool scaleOwn(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
                std::uint8_t* destination, int destinationStride, int width, int height,
                int channels);
  void filterRow(const std::uint8_t* source, std::uint8_t* destination, const Columns& columns);
  void scaleUp(const std::uint8_t* source, int sourceStride, int sourceHeight,
               std::uint8_t* destination, int destinationStride, int height, const Columns& columns,
               Axis rows);
  void scaleDown(const std::uint8_t* source, int sourceStride, int sourceHeight,
                 std::uint8_t* destination, int destinationStride, int height,
                 const Columns& columns, Axis rows);
  // Rows only, for columns that stay where they are.
  void blendRows(const std::uint8_t* source, int sourceStride, int sourceHeight,
                 std::uint8_t* destination, int destinationStride, int height, int rowBytes,
                 Axis rows);

  std::vector<Columns> columns_;  // the few width pairs in use (luma and chroma)
  std::vector<std::uint8_t> rows_;
  std::vector<std::uint8_t> split_;  // planes of an interleaved image that libyuv scales
};

}  // namespace corvane::platform::video
