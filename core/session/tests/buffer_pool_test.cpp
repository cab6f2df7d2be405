#include "core/session/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace vx::core::session {
namespace {

std::vector<std::uint8_t> with_capacity(std::size_t capacity) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(capacity);
  buffer.resize(capacity / 2, 7);
  return buffer;
}

// take() hands out the smallest kept buffer that is large enough, emptied, and a new one when none is.
TEST(BufferPool, TakesTheSmallestKeptBufferThatFits) {
  const auto pool = BufferPool::create(1 << 20);
  pool->give(with_capacity(1000));
  pool->give(with_capacity(4000));
  pool->give(with_capacity(2000));
  EXPECT_EQ(pool->kept_bytes(), 7000U);

  const std::vector<std::uint8_t> fits = pool->take(1500);
  EXPECT_GE(fits.capacity(), 2000U);
  EXPECT_LT(fits.capacity(), 4000U);
  EXPECT_TRUE(fits.empty());
  EXPECT_EQ(pool->kept_bytes(), 5000U);

  const std::vector<std::uint8_t> fresh = pool->take(5000);
  EXPECT_GE(fresh.capacity(), 5000U);
  EXPECT_EQ(pool->kept_buffers(), 2U) << "no kept buffer is large enough, so none is handed out";
}

// take_for_overwrite() hands out a kept buffer at the size asked for, keeping the room asked for, without
// clearing what it held: a decoder that writes every byte does not pay for filling the buffer first.
TEST(BufferPool, TakesABufferForOverwriteAtItsSize) {
  const auto pool = BufferPool::create(1 << 20);
  pool->give(with_capacity(4000));
  const std::vector<std::uint8_t> kept = pool->take_for_overwrite(1000, 3000);
  EXPECT_EQ(kept.size(), 1000U);
  EXPECT_GE(kept.capacity(), 4000U);
  EXPECT_EQ(kept.front(), 7) << "the old bytes stay: nothing was filled";

  const std::vector<std::uint8_t> grown = pool->take_for_overwrite(6000, 5000);
  EXPECT_EQ(grown.size(), 6000U) << "the size wins over a smaller room";
  EXPECT_GE(grown.capacity(), 6000U);
}

// Buffers beyond the byte limit are freed rather than kept.
TEST(BufferPool, KeepsNoMoreThanItsLimit) {
  const auto pool = BufferPool::create(5000);
  pool->give(with_capacity(3000));
  pool->give(with_capacity(3000));
  pool->give(with_capacity(2000));
  EXPECT_EQ(pool->kept_bytes(), 5000U);
  EXPECT_EQ(pool->kept_buffers(), 2U);
}

// A shared buffer comes back when its last holder lets go, and is simply freed when the pool is gone.
TEST(BufferPool, SharedBuffersComeBackWhenReleased) {
  auto pool = BufferPool::create(1 << 20);
  std::vector<std::uint8_t> bytes = pool->take(3000);
  bytes.assign(3000, 1);
  const std::uint8_t* const data = bytes.data();
  auto shared = pool->share(std::move(bytes));
  auto second = shared;
  EXPECT_EQ(shared->size(), 3000U);
  shared.reset();
  EXPECT_EQ(pool->kept_buffers(), 0U);
  second.reset();
  ASSERT_EQ(pool->kept_buffers(), 1U);
  EXPECT_EQ(pool->take(3000).data(), data) << "the same memory is handed out again";

  auto outliving = pool->share(std::vector<std::uint8_t>(100, 2));
  pool.reset();
  outliving.reset();  // no pool to return to: freed (AddressSanitizer reports a leak or a use after free)
}

// Threads that take, share and give at once leave the count consistent.
TEST(BufferPool, IsSafeAcrossThreads) {
  const auto pool = BufferPool::create(64 * 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 500; ++i) {
        std::vector<std::uint8_t> buffer = pool->take(4096);
        buffer.resize(4096);
        auto shared = pool->share(std::move(buffer));
        shared.reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(pool->kept_buffers(), 4U);
  EXPECT_EQ(pool->kept_bytes() % 4096, 0U);
}

}  // namespace
}  // namespace vx::core::session
