// The bounded queue between pipeline stages.
#include "common/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace dorvex {
namespace {

TEST(BoundedQueue, KeepsOrderBetweenThreadsThroughASmallCapacity) {
  BoundedQueue<int> queue(2);
  // Far more items than the two slots, so the producer keeps running into a full queue and a lost
  // or reordered item would show.
  constexpr int kItems = 10000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) queue.push(i);
    // The loop below ends only when pop gives an empty optional, which takes this close.
    queue.close();
  });
  std::vector<int> got;
  while (const auto item = queue.pop()) got.push_back(*item);
  producer.join();
  ASSERT_EQ(got.size(), std::size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(BoundedQueue, CloseDrainsWhatIsLeftThenEnds) {
  BoundedQueue<int> queue(4);
  queue.push(1);
  queue.push(2);
  EXPECT_EQ(queue.try_pop(), 1);
  queue.close();
  queue.push(3);  // dropped
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_EQ(queue.pop(), std::nullopt);
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(BoundedQueue, CloseReleasesAWaitingPop) {
  BoundedQueue<int> queue(1);
  // Starts engaged, so the final nullopt can only have come from pop.
  std::optional<int> got = 0;
  std::thread consumer([&] { got = queue.pop(); });
  // May run before or after the consumer reaches pop; both orders must give nullopt.
  queue.close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace dorvex
