/*
 * Checks the ring queue from its single and bulk calls up to threads contending for it. Most tests
 * put consecutively numbered elements in, take them out, and compare both the returned counts and
 * the values, so a lost, repeated or reordered element shows as a mismatch. Small subclasses and
 * an element with a blocking move constructor expose steps that return values alone can't show,
 * such as virtual dispatch and a consumer stopped halfway. Parameterized tests then repeat the
 * same checks for different positions of the counters and different mixes of producers and
 * consumers.
 */
#include "sdk/LocklessQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Ptr = std::shared_ptr<int>;
using Ring = SDK::LocklessQueue<Ptr>;

// Each element is a fresh object with its own number: Make(3, 5) gives 3, 4, 5, 6, 7. A count of
// zero gives an empty vector.
std::vector<Ptr> Make(int from, int count) {
    std::vector<Ptr> v;
    for (int i = 0; i < count; ++i) v.push_back(std::make_shared<int>(from + i));
    return v;
}

// A null pointer becomes -1, so a slot handed out empty fails the comparison with a readable list
// instead of crashing the test.
std::vector<int> Values(const std::vector<Ptr>& v) {
    std::vector<int> out;
    for (const auto& p : v) out.push_back(p ? *p : -1);
    return out;
}

std::vector<int> Range(int from, int count) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back(from + i);
    return v;
}

TEST(LocklessQueue, BulkIntoAlmostFullRingTakesOnlyWhatFits) {
    Ring ring(4);
    ASSERT_EQ(3u, ring.EnqueueBulk(Make(0, 3), 0));
    // One place is left for the five elements 3..7. The later comparison with 0..3 shows that a
    // partial bulk takes its elements from the front, which callers need in order to resend the
    // rest.
    EXPECT_EQ(1u, ring.EnqueueBulk(Make(3, 5), 0));
    std::vector<Ptr> out;
    EXPECT_EQ(4u, ring.DequeueBulk(out, 10));
    EXPECT_EQ(Range(0, 4), Values(out));
}

TEST(LocklessQueue, FullRingRefusesAndEmptyRingLeavesOutputUntouched) {
    Ring ring(4);
    ASSERT_EQ(4u, ring.EnqueueBulk(Make(0, 4), 0));
    EXPECT_EQ(0u, ring.Enqueue(std::make_shared<int>(99)));
    EXPECT_EQ(0u, ring.EnqueueBulk(Make(10, 1), 0));
    EXPECT_EQ(0u, ring.EnqueueBulk(Make(10, 3), 0));

    std::vector<Ptr> out;
    ASSERT_EQ(4u, ring.DequeueBulk(out, -1));

    Ptr item = std::make_shared<int>(7);
    // Shares the same object, so the comparison after the failed Dequeue tests that the pointer
    // itself was kept, not merely an equal value.
    const Ptr before = item;
    EXPECT_EQ(0u, ring.Dequeue(item));
    EXPECT_EQ(before, item);
    std::vector<Ptr> kept = Make(50, 2);
    EXPECT_EQ(0u, ring.DequeueBulk(kept, 5));
    EXPECT_EQ(Range(50, 2), Values(kept));
    // The ring is empty here, so the zero comes from having nothing to add and not from lack of
    // room.
    EXPECT_EQ(0u, ring.EnqueueBulk({}, 0));
}

TEST(LocklessQueue, CapacityBelowSlotCountIsTheLimit) {
    Ring ring(5);
    EXPECT_EQ(8u, ring.GetSlotCount());
    // Offers as many elements as there are slots. Taking five of the eight shows that the
    // requested capacity sets the limit, even with three slots unused.
    EXPECT_EQ(5u, ring.EnqueueBulk(Make(0, 8), 0));
    EXPECT_EQ(0u, ring.Enqueue(std::make_shared<int>(9)));
}

TEST(LocklessQueue, DequeueAppendsOldestFirstAndKeepsEarlierOutput) {
    Ring ring(8);
    ASSERT_EQ(5u, ring.EnqueueBulk(Make(0, 5), 0));
    std::vector<Ptr> out = Make(100, 1);
    EXPECT_EQ(2u, ring.DequeueBulk(out, 2));
    Ptr one;
    EXPECT_EQ(1u, ring.Dequeue(one));
    ASSERT_TRUE(one);
    EXPECT_EQ(2, *one);
    // The 100 was in the vector before the call. The bulk of two adds 0 and 1 behind it, and the
    // single Dequeue in between has already taken 2.
    EXPECT_EQ((std::vector<int>{100, 0, 1}), Values(out));
}

TEST(LocklessQueue, NegativeMaximumTakesEverything) {
    Ring ring(16);
    ASSERT_EQ(11u, ring.EnqueueBulk(Make(0, 11), 0));
    std::vector<Ptr> out;
    EXPECT_EQ(11u, ring.DequeueBulk(out, -1));
    EXPECT_EQ(Range(0, 11), Values(out));
    EXPECT_EQ(0u, ring.Size());
}

TEST(LocklessQueue, RingWithoutStorageAnswersZeroToEverything) {
    Ring ring(0);
    EXPECT_FALSE(ring.HasStorage());
    EXPECT_EQ(0u, ring.Enqueue(std::make_shared<int>(1)));
    EXPECT_EQ(0u, ring.EnqueueBulk(Make(0, 3), 0));
    Ptr item = std::make_shared<int>(5);
    // The caller's pointer must survive a refused Dequeue here too, just as with an empty ring
    // that has storage.
    EXPECT_EQ(0u, ring.Dequeue(item));
    ASSERT_TRUE(item);
    EXPECT_EQ(5, *item);
    std::vector<Ptr> out;
    EXPECT_EQ(0u, ring.DequeueBulk(out, -1));
    EXPECT_TRUE(out.empty());
}

// Enqueue and Dequeue are the bulk operations of one element, reached through the virtual table.
class CountingRing : public Ring {
public:
    CountingRing() : Ring(4) {}
    unsigned int EnqueueBulk(const std::vector<Ptr>& items, int hint) override {
        ++bulkEnqueues;
        return Ring::EnqueueBulk(items, hint);
    }
    unsigned int DequeueBulk(std::vector<Ptr>& out, int max) override {
        ++bulkDequeues;
        // Recorded so that the test can see a single Dequeue asking for a maximum of exactly one;
        // a larger request could take elements the caller has no place for.
        lastMax = max;
        return Ring::DequeueBulk(out, max);
    }
    int bulkEnqueues = 0;
    int bulkDequeues = 0;
    int lastMax = 0;
};

TEST(LocklessQueue, SingleElementOperationsGoThroughTheVirtualBulkOperations) {
    CountingRing ring;
    // Calls go through the base type, so the counters move only if the inherited single-element
    // functions reach the overrides by virtual dispatch.
    Ring& base = ring;
    EXPECT_EQ(1u, base.Enqueue(std::make_shared<int>(3)));
    Ptr item;
    EXPECT_EQ(1u, base.Dequeue(item));
    EXPECT_EQ(1, ring.bulkEnqueues);
    EXPECT_EQ(1, ring.bulkDequeues);
    EXPECT_EQ(1, ring.lastMax);
    ASSERT_TRUE(item);
    EXPECT_EQ(3, *item);
}

// A bulk override that itself moves single elements on the same thread (through another ring):
// each call has its own one-element vector, and every element ends up where it was sent.
class ForwardingRing : public Ring {
public:
    // Only a reference to the side ring is kept, so that ring must outlive this one. The test
    // declares it first for that reason.
    explicit ForwardingRing(Ring& side) : Ring(4), m_side(side) {}
    unsigned int EnqueueBulk(const std::vector<Ptr>& items, int hint) override {
        for (const Ptr& item : items) {
            // This Enqueue runs while the outer Enqueue of the same thread is still in progress.
            // The copy carries the value plus 100, so an element that ended up in the wrong ring
            // would be recognizable.
            if (m_side.Enqueue(std::make_shared<int>(*item + 100)) != 1) return 0;
        }
        return Ring::EnqueueBulk(items, hint);
    }
    unsigned int DequeueBulk(std::vector<Ptr>& out, int max) override {
        Ptr side;
        // Takes at most one side element per call, whatever max is. Three single Dequeue calls on
        // the outer ring therefore collect 100, 101 and 102 and leave the side ring empty.
        if (m_side.Dequeue(side) == 1) sideTaken.push_back(*side);
        return Ring::DequeueBulk(out, max);
    }
    std::vector<int> sideTaken;

private:
    Ring& m_side;
};

TEST(LocklessQueue, SingleElementCallsNestedOnOneThreadKeepTheirOwnElements) {
    Ring side(8);
    ForwardingRing ring(side);
    Ring& base = ring;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1u, base.Enqueue(std::make_shared<int>(i)));
    for (int i = 0; i < 3; ++i) {
        Ptr item;
        ASSERT_EQ(1u, base.Dequeue(item));
        ASSERT_TRUE(item);
        EXPECT_EQ(i, *item);
    }
    EXPECT_EQ((std::vector<int>{100, 101, 102}), ring.sideTaken);
    EXPECT_EQ(0u, side.Size());
}

// Copies that run straight, end exactly at the last slot (split path with an empty second part),
// or wrap to slot 0: the same elements come out in the same order.
struct CopyCase {
    const char* name;
    uint32_t start;     // where the counters begin
    int advance;        // elements pushed and popped first, to place the next copy
    int bulk;           // then one bulk of this size
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages in place of the struct's raw bytes.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class LocklessQueueCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(LocklessQueueCopy, BulkCopiesKeepOrderWhereverTheyMeetTheArrayEnd) {
    const CopyCase& c = GetParam();
    Ring ring(8, false, false, true, c.start);
    for (int i = 0; i < c.advance; ++i) {
        // The filler value -1 is not part of any expected range, so a leftover filler in the later
        // output would be noticed.
        ASSERT_EQ(1u, ring.Enqueue(std::make_shared<int>(-1)));
        Ptr drop;
        ASSERT_EQ(1u, ring.Dequeue(drop));
    }
    ASSERT_EQ(static_cast<unsigned>(c.bulk), ring.EnqueueBulk(Make(0, c.bulk), 0));
    // Dequeue in two bulks so that the consumer side also crosses the same boundary.
    std::vector<Ptr> out;
    // For a bulk of 5 this takes 3 and then 2. In the wrapping case the first take covers slots 6,
    // 7 and 0, so it crosses the array end itself.
    const int firstTake = c.bulk / 2 + 1;
    EXPECT_EQ(static_cast<unsigned>(firstTake), ring.DequeueBulk(out, firstTake));
    EXPECT_EQ(static_cast<unsigned>(c.bulk - firstTake), ring.DequeueBulk(out, -1));
    EXPECT_EQ(Range(0, c.bulk), Values(out));
    // The ring is whole afterwards: it can be filled to capacity and drained again.
    ASSERT_EQ(8u, ring.EnqueueBulk(Make(10, 9), 0));
    out.clear();
    EXPECT_EQ(8u, ring.DequeueBulk(out, -1));
    EXPECT_EQ(Range(10, 8), Values(out));
}

// The last argument builds test names from the case names, which must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Placements, LocklessQueueCopy,
    ::testing::Values(CopyCase{"straight", 0, 1, 5}, CopyCase{"ends_at_last_slot", 0, 3, 5},
                      CopyCase{"whole_array_from_slot_0", 0, 0, 8}, CopyCase{"wraps_to_slot_0", 0, 6, 5},
                      CopyCase{"ends_at_last_slot_across_2_32", 0xFFFFFFFBu, 0, 5},
                      CopyCase{"wraps_across_2_32", 0xFFFFFFFEu, 0, 7}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST(LocklessQueue, PositionsWrapPast2To32) {
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "single producer and consumer" : "shared sides");
        // Starts at 0xFFFFFFFD, so the first bulk of four already crosses 2^32. Each round then
        // moves the counters by 7, and successive rounds begin at slots 1, 0, 3 and 2, covering
        // each alignment of the four-slot array.
        Ring ring(4, single, single, true, 0xFFFFFFFFu - 2);
        int next = 0;
        int expected = 0;
        // Fill and drain across the wrap many times, checking the full and empty answers each time.
        for (int round = 0; round < 10; ++round) {
            ASSERT_EQ(4u, ring.EnqueueBulk(Make(next, 6), 0));
            // Advances by the four accepted, not the six offered; the refused elements are made
            // again in the next bulk, which keeps the sequence without gaps.
            next += 4;
            EXPECT_EQ(0u, ring.Enqueue(std::make_shared<int>(-1)));
            EXPECT_EQ(4u, ring.Size());
            std::vector<Ptr> out;
            ASSERT_EQ(3u, ring.DequeueBulk(out, 3));
            // One element is still in the ring after three were taken, so three of these five fit.
            // The drain that follows returns that older element first.
            ASSERT_EQ(3u, ring.EnqueueBulk(Make(next, 5), 0));
            next += 3;
            EXPECT_EQ(0u, ring.EnqueueBulk(Make(-1, 1), 0));
            ASSERT_EQ(4u, ring.DequeueBulk(out, -1));
            EXPECT_EQ(Range(expected, 7), Values(out));
            expected += 7;
            out.clear();
            EXPECT_EQ(0u, ring.DequeueBulk(out, -1));
        }
    }
}

TEST(LocklessQueue, ClearOnDequeueDropsTheRingsReference) {
    Ring ring(4, false, false, true);
    std::weak_ptr<int> watch;
    {
        auto p = std::make_shared<int>(1);
        watch = p;
        ASSERT_EQ(1u, ring.Enqueue(p));
    }
    EXPECT_FALSE(watch.expired());  // only the ring holds it now
    {
        Ptr taken;
        ASSERT_EQ(1u, ring.Dequeue(taken));
        // Here the caller's pointer keeps the object alive. Once it goes out of scope, the object
        // can only expire if the slot gave up its reference.
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(LocklessQueue, WithoutClearOnDequeueAConsumedElementLivesUntilItsSlotIsReused) {
    Ring ring(4, false, false, false);
    std::weak_ptr<int> watch;
    {
        auto p = std::make_shared<int>(1);
        watch = p;
        ASSERT_EQ(1u, ring.Enqueue(p));
        Ptr taken;
        ASSERT_EQ(1u, ring.Dequeue(taken));
    }
    // Both local pointers are gone, so the reference left in the consumed slot is what keeps the
    // object alive.
    EXPECT_FALSE(watch.expired());
    // Slots 1..3 first: the element's slot 0 is untouched.
    ASSERT_EQ(3u, ring.EnqueueBulk(Make(2, 3), 0));
    EXPECT_FALSE(watch.expired());
    ASSERT_EQ(1u, ring.Enqueue(std::make_shared<int>(5)));  // position 4 is slot 0 again
    EXPECT_TRUE(watch.expired());
}

TEST(LocklessQueue, DestructionReleasesHeldElements) {
    std::weak_ptr<int> watch;
    {
        // Clearing is off so that the consumed slot still holds a reference. The local pointers
        // are destroyed before the ring, which makes the ring's destructor the one that releases
        // the object.
        Ring ring(4, false, false, false);
        auto p = std::make_shared<int>(1);
        watch = p;
        ASSERT_EQ(1u, ring.Enqueue(p));
        Ptr taken;
        ASSERT_EQ(1u, ring.Dequeue(taken));
    }
    EXPECT_TRUE(watch.expired());
}

// An element whose move out of a slot can be held up: it stalls a consumer inside its claim.
struct Gate {
    // Set by the consumer once it is inside the move, while the other flag is set by the test to
    // let it finish. Waiting for this one first guarantees that the claim has been made.
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

struct Held {
    int value = -1;
    Gate* gate = nullptr;  // fires once, on the first move out of the ring

    Held() = default;
    Held(int v, Gate* g) : value(v), gate(g) {}
    Held(const Held&) = default;
    Held& operator=(const Held&) = default;
    // Only move construction from an element with a gate blocks; copying passes the gate on
    // without waiting. An element must therefore enter the ring by copy, or the test thread would
    // wait for a gate it opens only later. The new object's gate stays null and the source's is
    // cleared, so later moves run through.
    Held(Held&& other) noexcept : value(other.value) {
        if (other.gate != nullptr) {
            other.gate->entered.store(true);
            while (!other.gate->open.load()) std::this_thread::yield();
            other.gate = nullptr;
        }
    }
    Held& operator=(Held&& other) noexcept {
        value = other.value;
        gate = nullptr;
        return *this;
    }
};

TEST(LocklessQueue, AConsumerStalledInsideItsClaimHoldsUpLaterConsumersButNeverProducers) {
    SDK::LocklessQueue<Held> ring(8);
    Gate gate;
    ASSERT_EQ(1u, ring.Enqueue(Held(0, &gate)));
    ASSERT_EQ(1u, ring.Enqueue(Held(1, nullptr)));
    Held first;
    // From here to the joins only EXPECT is used: an ASSERT that returned early would destroy a
    // joinable thread, which ends the process.
    std::thread stalled([&] { EXPECT_EQ(1u, ring.Dequeue(first)); });
    while (!gate.entered.load()) std::this_thread::yield();

    // Producers go on, and find the stalled claim's slot still taken: they answer, never wait.
    for (int i = 2; i < 8; ++i) EXPECT_EQ(1u, ring.Enqueue(Held(i, nullptr))) << i;
    // Eight elements went in and one is claimed, so Size gives 7 while an Enqueue is still
    // refused. Room for producers depends on finished claims, not on the size alone.
    EXPECT_EQ(0u, ring.Enqueue(Held(99, nullptr)));
    EXPECT_EQ(7u, ring.Size());

    // A later consumer claims the next element, and is released only after the stalled one.
    Held second;
    std::atomic<bool> laterDone{false};
    std::thread later([&] {
        EXPECT_EQ(1u, ring.Dequeue(second));
        laterDone.store(true);
    });
    while (ring.Size() != 6u) std::this_thread::yield();  // its claim is made
    EXPECT_FALSE(laterDone.load());
    // The gate has to open before the joins, since neither consumer can return until the stalled
    // move ends. The joins in turn make it safe to read both results.
    gate.open.store(true);
    stalled.join();
    later.join();
    EXPECT_EQ(0, first.value);
    EXPECT_EQ(1, second.value);

    std::vector<Held> rest;
    EXPECT_EQ(6u, ring.DequeueBulk(rest, -1));
    std::vector<int> values;
    for (const Held& h : rest) values.push_back(h.value);
    EXPECT_EQ(Range(2, 6), values);
    // Succeeds only if the two formerly held-up claims and the drain have given their slots back
    // to producers.
    EXPECT_EQ(2u, ring.EnqueueBulk({Held(8, nullptr), Held(9, nullptr)}, 0));
}

// Several producers and consumers at once: every element arrives exactly once, and each consumer
// sees any one producer's elements in the order they were sent.
struct ConcurrentCase {
    const char* name;
    int producers;
    int consumers;
    unsigned capacity;
    int bulk;  // producers send bulks of 1..bulk, consumers take up to bulk
    bool oneAtATime = false;  // Enqueue and Dequeue instead of the bulk calls (bulk is then 1)
};

void PrintTo(const ConcurrentCase& c, std::ostream* os) { *os << c.name; }

class LocklessQueueConcurrent : public ::testing::TestWithParam<ConcurrentCase> {};

// The pair identifies an element uniquely, which lets the final check find both its sender and its
// place in that sender's order.
struct Item {
    int producer;
    int seq;
};

TEST_P(LocklessQueueConcurrent, ConcurrentProducersAndConsumersDeliverEachElementOnceInProducerOrder) {
    const ConcurrentCase& c = GetParam();
    // A fixed total, so that the wide shapes stay quick under the sanitizers. The counters start
    // 1000 below 2^32, so both sides cross the wrap while the threads contend.
    const int kPerProducer = 16000 / c.producers;
    SDK::LocklessQueue<std::shared_ptr<Item>> ring(c.capacity, c.producers == 1, c.consumers == 1, true,
                                                   0xFFFFFFFFu - 1000);
    // Computed from the rounded share per producer, not from 16000, because consumers wait for
    // exactly this many. Three producers would send 5333 each, 15999 in all.
    const int total = c.producers * kPerProducer;
    std::atomic<int> received{0};
    std::atomic<bool> go{false};
    // One vector per consumer, all created before the threads start, so no two threads write to
    // the same one and the references to them stay valid.
    std::vector<std::vector<std::shared_ptr<Item>>> got(static_cast<size_t>(c.consumers));

    std::vector<std::thread> threads;
    for (int p = 0; p < c.producers; ++p) {
        threads.emplace_back([&, p] {
            while (!go.load()) std::this_thread::yield();
            int seq = 0;
            while (seq < kPerProducer) {
                if (c.oneAtATime) {
                    if (ring.Enqueue(std::make_shared<Item>(Item{p, seq})) == 1) {
                        ++seq;
                    } else {
                        std::this_thread::yield();
                    }
                    continue;
                }
                // Bulk sizes cycle with the sequence number. With a bulk of 4, seq 5 gives 2
                // elements and seq 7 gives 4, cut to what remains at the end.
                const int n = std::min(1 + seq % c.bulk, kPerProducer - seq);
                std::vector<std::shared_ptr<Item>> batch;
                for (int i = 0; i < n; ++i) batch.push_back(std::make_shared<Item>(Item{p, seq + i}));
                const unsigned done = ring.EnqueueBulk(batch, 0);
                // After a partial bulk the next batch starts at the first refused element. This
                // keeps the producer's order only because a bulk accepts a prefix.
                seq += static_cast<int>(done);
                if (done == 0) std::this_thread::yield();
            }
        });
    }
    for (int k = 0; k < c.consumers; ++k) {
        threads.emplace_back([&, k] {
            while (!go.load()) std::this_thread::yield();
            auto& mine = got[static_cast<size_t>(k)];
            // An empty answer does not mean the end, since producers may still be sending.
            // Consumers stop on the shared count, which is raised after the elements are stored.
            while (received.load() < total) {
                unsigned n = 0;
                if (c.oneAtATime) {
                    std::shared_ptr<Item> item;
                    n = ring.Dequeue(item);
                    if (n == 1) mine.push_back(std::move(item));
                } else {
                    n = ring.DequeueBulk(mine, c.bulk);
                }
                if (n == 0) {
                    std::this_thread::yield();
                    continue;
                }
                received.fetch_add(static_cast<int>(n));
            }
        });
    }
    go.store(true);
    for (auto& t : threads) t.join();

    EXPECT_EQ(total, received.load());
    std::vector<std::vector<int>> seen(static_cast<size_t>(c.producers), std::vector<int>(kPerProducer, 0));
    for (int k = 0; k < c.consumers; ++k) {
        std::vector<int> last(static_cast<size_t>(c.producers), -1);
        for (const auto& item : got[static_cast<size_t>(k)]) {
            ASSERT_TRUE(item);
            ASSERT_GE(item->producer, 0);
            ASSERT_LT(item->producer, c.producers);
            ASSERT_GE(item->seq, 0);
            ASSERT_LT(item->seq, kPerProducer);
            // Greater, not equal to the next number: other consumers take elements in between, so
            // one consumer may see 0, 3, 4 from a producer but never 3 before 0.
            ASSERT_GT(item->seq, last[static_cast<size_t>(item->producer)]) << "out of order for consumer " << k;
            last[static_cast<size_t>(item->producer)] = item->seq;
            ++seen[static_cast<size_t>(item->producer)][static_cast<size_t>(item->seq)];
        }
    }
    for (int p = 0; p < c.producers; ++p) {
        for (int s = 0; s < kPerProducer; ++s) {
            // Zero would mean a lost element and two a duplicate, counted across all consumers
            // together.
            ASSERT_EQ(1, seen[static_cast<size_t>(p)][static_cast<size_t>(s)]) << "producer " << p << " seq " << s;
        }
    }
    std::vector<std::shared_ptr<Item>> rest;
    EXPECT_EQ(0u, ring.DequeueBulk(rest, -1));
}

// The shapes with 8 and 4 places have more threads than fit at once, which makes full and empty
// answers frequent; the larger rings let more claims overlap.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LocklessQueueConcurrent,
    ::testing::Values(ConcurrentCase{"one_to_one_single_flags", 1, 1, 64, 8},
                      ConcurrentCase{"four_to_one", 4, 1, 64, 4}, ConcurrentCase{"one_to_four", 1, 4, 64, 4},
                      ConcurrentCase{"four_to_four_small_ring", 4, 4, 8, 3},
                      ConcurrentCase{"eight_to_eight", 8, 8, 1024, 16},
                      ConcurrentCase{"eight_to_eight_one_at_a_time", 8, 8, 1024, 1, true},
                      ConcurrentCase{"two_to_eight_one_at_a_time_small_ring", 2, 8, 4, 1, true}),
    [](const ::testing::TestParamInfo<ConcurrentCase>& info) { return std::string(info.param.name); });

}  // namespace
