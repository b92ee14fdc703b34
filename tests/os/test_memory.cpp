// Giving freed memory back to the system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include "quorvin/os/memory.hpp"

namespace quorvin {
namespace {

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(ReleaseFreeMemory, FreedHolesBetweenLiveBlocksLeaveTheResidentSet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  // 32 MiB in blocks small enough for the heap; every 32nd stays, so the freed ones are holes
  // between live blocks that the allocator's own trimming of the heap's top never returns.
  std::vector<char*> blocks;
  for (int i = 0; i < 512; ++i) {
    auto* block = static_cast<char*>(std::malloc(64 * 1024));
    ASSERT_NE(block, nullptr);
    for (int at = 0; at < 64 * 1024; at += 4096) block[at] = 1;
    blocks.push_back(block);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 32 != 31) std::free(std::exchange(blocks[i], nullptr));
  }
  const long before = resident_kib();
  release_free_memory();
  const long after = resident_kib();
  for (char* block : blocks) std::free(block);
  EXPECT_LT(after, before - 16 * 1024) << "resident " << before << " KiB, then " << after;
}

}  // namespace
}  // namespace quorvin
