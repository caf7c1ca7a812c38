/*
 * Builds media packets as single malloc blocks: two host-order words (kind and wire length)
 * followed by the wire part, whose length fields and timestamp are big-endian. The create
 * functions return nullptr when the sizes would overflow a 32-bit length or allocation fails. The
 * accessors read the host words back, and each block must be released with freeMediaPacket.
 */
#include "media/media_packet.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace corvane {
namespace {

// memcpy leaves the value in host byte order and needs no alignment of `at`.
void putHost32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

std::uint32_t getHost32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

constexpr std::size_t kMaxBlock = std::numeric_limits<std::uint32_t>::max();

}  // namespace

void putBigEndian32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t getBigEndian32(const std::uint8_t* at) {
  return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
         (static_cast<std::uint32_t>(at[2]) << 8) | static_cast<std::uint32_t>(at[3]);
}

void putVideoPacketHead(std::uint8_t* block, std::uint32_t wireLength, std::uint32_t timestamp) {
  // The layout is kind at 0, wire length at 4, wire length minus 4 big-endian at 8, five
  // big-endian words of 1 at offsets 12 to 28, and the timestamp at 32.
  putHost32(block, kMediaPacketKindVideo);
  putHost32(block + 4, wireLength);
  putBigEndian32(block + 8, wireLength - 4);
  for (std::size_t offset = 12; offset <= 28; offset += 4) putBigEndian32(block + offset, 1);
  putBigEndian32(block + 32, timestamp);
}

std::uint8_t* createVideoPacket(std::span<const std::uint8_t> nal, std::uint32_t timestamp) {
  const std::size_t n = nal.size();
  // Refuses sizes whose block would not fit a 32-bit length.
  if (n > kMaxBlock - kVideoPacketOverhead) return nullptr;
  auto* block = static_cast<std::uint8_t*>(std::malloc(n + kVideoPacketOverhead));
  if (block == nullptr) return nullptr;
  // The wire length counts the 28 head bytes at offsets 8 to 35 plus the NAL: for 100 NAL bytes it
  // is 128, and the field at 8 holds 124.
  putVideoPacketHead(block, static_cast<std::uint32_t>(n + 28), timestamp);
  // Skipped for an empty NAL, whose span may have a null data pointer.
  if (n > 0) std::memcpy(block + kVideoPacketHeadSize, nal.data(), n);
  std::memset(block + kVideoPacketHeadSize + n, 0,
              4);  // the block's last four bytes lie past the wire part
  return block;
}

std::uint8_t* createAudioPacket(std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> tail, std::uint32_t timestamp) {
  // The check runs in two steps, so head and tail are never added before their sum is known to
  // fit.
  if (head.size() > kMaxBlock - kAudioPacketOverhead ||
      tail.size() > kMaxBlock - kAudioPacketOverhead - head.size()) {
    return nullptr;
  }
  // Head 7 and tail 200 give f 207, a wire length of 215, and 211 in the big-endian field at 8;
  // head and tail follow back to back from offset 16.
  const std::size_t f = head.size() + tail.size();
  auto* block = static_cast<std::uint8_t*>(std::malloc(f + kAudioPacketOverhead));
  if (block == nullptr) return nullptr;
  putHost32(block, kMediaPacketKindAudio);
  putHost32(block + 4, static_cast<std::uint32_t>(f + 8));
  putBigEndian32(block + 8, static_cast<std::uint32_t>(f + 4));
  putBigEndian32(block + 12, timestamp);
  if (!head.empty()) std::memcpy(block + 16, head.data(), head.size());
  if (!tail.empty()) std::memcpy(block + 16 + head.size(), tail.data(), tail.size());
  return block;
}

std::uint32_t mediaPacketKind(const std::uint8_t* packet) { return getHost32(packet); }

std::uint32_t mediaPacketWireLength(const std::uint8_t* packet) { return getHost32(packet + 4); }

std::span<const std::uint8_t> mediaPacketWire(const std::uint8_t* packet) {
  // Only valid for blocks made by the create functions, whose wire length matches the bytes after
  // the host header.
  return {packet + kMediaPacketHostHeaderSize, mediaPacketWireLength(packet)};
}

void freeMediaPacket(std::uint8_t* packet) { std::free(packet); }

}  // namespace corvane
