#include "platform/video/detail/pixel_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace corvane::platform::video::detail {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The process's mapped address space in kB.
long mappedKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// Blocks below, at and above the huge-page size, page multiples or not: each is writable
// through its last byte; a large one starts on a huge-page boundary, keeps mapped no more than
// its own pages of the wider mapping it was cut from, and gives them all back when freed.
TEST(PixelMemoryTest, BlocksOfEverySizeAreWholeAlignedAndLeaveNoMappingBehind) {
  const std::size_t sizes[] = {64,
                               (std::size_t{1} << 20) + 64,
                               kHugePage - 64,
                               kHugePage,
                               kHugePage + 4096,
                               1920 * 1080 * 3 / 2 + 100,
                               3 * kHugePage + 12345};
  const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_GT(mappedKb(), 0);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const long before = mappedKb();
    auto memory = PixelMemory::allocate(size);
    const long during = mappedKb();
    ASSERT_NE(memory, nullptr);
    ASSERT_GE(memory->size(), size);
    const auto start = reinterpret_cast<std::uintptr_t>(memory->data());
    EXPECT_EQ(start % 64, 0U);
    std::memset(memory->data(), 0x5a, size);
    EXPECT_EQ(memory->data()[size - 1], 0x5a);
    memory.reset();
    const long after = mappedKb();
    if (size < kHugePage) continue;
    EXPECT_EQ(start % kHugePage, 0U);
    const std::size_t pages = (size + pageSize - 1) / pageSize * pageSize;
    EXPECT_EQ(during - before, static_cast<long>(pages / 1024));
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace corvane::platform::video::detail
