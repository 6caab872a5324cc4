/*
 * Drives ConcurrentQueue through its capacity limit, its ways of popping and its use between two
 * threads. The capacity given at construction decides when push refuses; the caller then picks the
 * rule: clear the queue, drop the oldest, or keep the element and push it again later. The
 * threaded case adds a NamedSemaphore and pushes before each release, so that a woken consumer
 * finds an element.
 */
#include "records/ConcurrentQueue.h"
#include "records/NamedSemaphore.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

TEST(ConcurrentQueue, FullQueueRefusesAndKeepsItsElements)
{
    ConcurrentQueue<int> queue(10);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(queue.push(i));
    // Values 0 to 9 fill the ten places, so 10 is turned away and pushes nothing out; the pops
    // below still start at 0.
    EXPECT_FALSE(queue.push(10));
    EXPECT_EQ(queue.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        int out = -1;
        ASSERT_TRUE(queue.tryPop(out));
        EXPECT_EQ(out, i);
    }
    EXPECT_EQ(queue.size(), 0u);
}

TEST(ConcurrentQueue, ZeroCapacityIsUnbounded)
{
    ConcurrentQueue<int> queue(0);
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(queue.push(i));
    EXPECT_EQ(queue.size(), 5000u);
}

TEST(ConcurrentQueue, TryPopOnEmptyLeavesTheOutParameter)
{
    ConcurrentQueue<int> queue(5);
    int out = 77;
    EXPECT_FALSE(queue.tryPop(out));
    EXPECT_EQ(out, 77);
    // pop also returns false on an empty queue instead of blocking, so a consumer that wants to
    // sleep needs a signal beside the queue.
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(out, 77);
}

// The owners' full-queue rules, carried out with the queue's operations.
TEST(ConcurrentQueue, ClearThenPushAndDropOldest)
{
    ConcurrentQueue<int> clearing(3);
    for (int i = 0; i < 3; ++i)
        clearing.push(i);
    if (!clearing.push(3)) {
        clearing.clear();
        EXPECT_TRUE(clearing.push(3));
    }
    int out = 0;
    ASSERT_TRUE(clearing.tryPop(out));
    EXPECT_EQ(out, 3);
    EXPECT_EQ(clearing.size(), 0u);

    ConcurrentQueue<int> dropping(3);
    for (int i = 0; i < 3; ++i)
        dropping.push(i);
    if (!dropping.push(3)) {
        // The refused 3 fits only after the oldest element, 0, has left: 0, 1, 2 becomes 1, 2, 3.
        EXPECT_TRUE(dropping.dropFront());
        EXPECT_TRUE(dropping.push(3));
    }
    for (int expected : {1, 2, 3}) {
        ASSERT_TRUE(dropping.tryPop(out));
        EXPECT_EQ(out, expected);
    }
    EXPECT_FALSE(dropping.dropFront());
}

// A front element that fails the test stays, and so does every one behind it.
TEST(ConcurrentQueue, ConditionalPopTakesOnlyAPassingFront)
{
    ConcurrentQueue<int> queue(5);
    int out = -1;
    EXPECT_FALSE(queue.tryPopIf([](int) { return true; }, out));
    queue.push(7);
    queue.push(1);
    // 7 fails v < 5 and holds up the queue even though the 1 behind it would pass; nothing is
    // skipped or reordered.
    EXPECT_FALSE(queue.tryPopIf([](int v) { return v < 5; }, out));
    EXPECT_EQ(out, -1);
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_TRUE(queue.tryPopIf([](int v) { return v == 7; }, out));
    EXPECT_EQ(out, 7);
    EXPECT_TRUE(queue.tryPopIf([](int v) { return v < 5; }, out));
    EXPECT_EQ(out, 1);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(ConcurrentQueue, MoveOnlyElements)
{
    ConcurrentQueue<std::unique_ptr<int>> queue(1);
    ASSERT_TRUE(queue.push(std::make_unique<int>(5)));
    // A refused element stays with the caller, so it can be pushed again.
    auto second = std::make_unique<int>(6);
    EXPECT_FALSE(queue.push(std::move(second)));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 6);

    std::unique_ptr<int> out;
    ASSERT_TRUE(queue.tryPop(out));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(*out, 5);
    EXPECT_TRUE(queue.push(std::move(second)));
    EXPECT_EQ(queue.size(), 1u);
}

// A producer and a consumer woken by a semaphore: nothing lost, order kept.
TEST(ConcurrentQueue, ProducerAndConsumerThreads)
{
    constexpr int count = 20000;
    ConcurrentQueue<int> queue(0);
    NamedSemaphore signal(0, 999999);
    long long sum = 0;
    bool ordered = true;
    std::thread consumer([&] {
        int previous = -1;
        for (int i = 0; i < count; ++i) {
            signal.wait();
            int value = 0;
            if (!queue.tryPop(value)) {
                ordered = false;
                continue;
            }
            // previous starts at -1 so that the first value, 0, passes; after that a gap, a repeat
            // or a swap clears the flag.
            ordered = ordered && value == previous + 1;
            previous = value;
            sum += value;
        }
    });
    for (int i = 0; i < count; ++i) {
        queue.push(i);
        signal.release();
    }
    // ordered and sum are plain variables that the consumer writes, so they may be read only after
    // the join.
    consumer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(sum, static_cast<long long>(count) * (count - 1) / 2);
}
