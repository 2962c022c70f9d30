// RingBuffer: overflow, underflow, draining order, separation of the rings of one array, and the
// real-time pool left clean when an allocation fails.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/host/host.hpp"
#include "units/ring_buffer.hpp"

namespace {

// A ring's life as a script of steps separated by ';': "put 1 2" appends samples, "get 1 0"
// takes as many samples as listed and expects exactly those, "full" and "empty" check the state.
struct RingCase {
    const char* name;
    uint64_t capacity;
    const char* script;
};

// GoogleTest picks this up by argument type and shows the case's name instead of its bytes.
void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class RingBufferScript : public ::testing::TestWithParam<RingCase> { };

TEST_P(RingBufferScript, FollowsTheScript) {
    const RingCase& c = GetParam();
    // No script mentions -99, so a get that hands out a slot no put has written shows up as a
    // mismatch.
    std::vector<float> storage(c.capacity, -99.0f);
    RingBuffer ring { storage.data(), c.capacity, 0, 0, false };
    std::istringstream steps(c.script);
    std::string step;
    while (std::getline(steps, step, ';')) {
        SCOPED_TRACE(step);
        std::istringstream words(step);
        std::string verb;
        words >> verb;
        std::vector<float> values;
        // Reading stops at the end of the step, so "full" and "empty" simply leave the list empty.
        for (float v; words >> v;)
            values.push_back(v);
        if (verb == "put") {
            ring.put(values.data(), static_cast<int32_t>(values.size()));
        } else if (verb == "get") {
            // Copies the record, not the samples, and must come before the get, as must was_empty:
            // a get may itself empty the ring.
            const RingBuffer before = ring;
            const bool was_empty = ring.empty();
            // Filled with -1, which no script expects, so that a place get leaves unwritten cannot
            // pass for one of the zeros due on underflow.
            std::vector<float> got(values.size(), -1.0f);
            ring.get(got.data(), static_cast<int32_t>(got.size()));
            EXPECT_EQ(got, values);
            if (was_empty) {
                // Reading an empty ring must not move it.
                EXPECT_EQ(ring.head, before.head);
                EXPECT_EQ(ring.tail, before.tail);
                EXPECT_EQ(ring.full, before.full);
            }
        } else if (verb == "full") {
            EXPECT_TRUE(ring.full);
            EXPECT_FALSE(ring.empty());
        } else if (verb == "empty") {
            EXPECT_TRUE(ring.empty());
            EXPECT_FALSE(ring.full);
        } else {
            // A misspelt verb fails the case rather than being skipped unnoticed.
            FAIL() << "unknown step " << verb;
        }
        // Checked after every step and fatal, because a position outside the storage would make
        // the next step touch foreign memory. The sign is tested first, since the cast would turn
        // a negative position into a huge one.
        ASSERT_GE(ring.head, 0);
        ASSERT_LT(static_cast<uint64_t>(ring.head), c.capacity);
        ASSERT_GE(ring.tail, 0);
        ASSERT_LT(static_cast<uint64_t>(ring.tail), c.capacity);
        // A full ring and an empty one both have equal positions, so only the full flag tells them
        // apart.
        if (ring.full || ring.empty()) {
            EXPECT_EQ(ring.head, ring.tail);
        }
    }
}

// In "WrapsAroundTheEnd", put 1 2 and get 1 leave one sample held; put 3 4 makes three, with 4
// reusing the slot that 1 left, so the ring is full and nothing is lost. The final get asks for
// two samples while one is held, hence 5 0.
INSTANTIATE_TEST_SUITE_P(
    RingBuffer, RingBufferScript,
    ::testing::Values(
        RingCase { "OverflowAtOnceKeepsTheNewest", 4, "put 1 2 3 4 5 6; full; get 3 4 5 6; empty" },
        RingCase { "OneMoreIntoAFullRingDropsTheOldest", 3, "put 1 2 3; full; put 4; full; get 2 3 4; empty" },
        RingCase { "DrainingAFullRingReturnsOldestFirst", 4, "put 1 2; put 3 4; full; get 1 2 3 4; empty" },
        RingCase { "UnderflowYieldsZerosThenLaterSamplesInOrder", 4,
                   "put 1 2; get 1 2; get 0 0 0; empty; put 7 8; get 7 8" },
        RingCase { "GetMoreThanHeldGivesHeldSamplesThenZeros", 4, "put 1 2; get 1 2 0 0 0; empty" },
        RingCase { "WrapsAroundTheEnd", 3, "put 1 2; get 1; put 3 4; full; get 2 3 4; put 5; get 5 0" },
        RingCase { "CapacityOneHoldsTheLastSample", 1, "put 1 2 3; full; get 3 0; empty" }),
    [](const ::testing::TestParamInfo<RingCase>& p) { return std::string(p.param.name); });

TEST(RingBuffer, NewArrayIsZeroedAndEmpty) {
    tenz_test::Host host;
    RingBuffer* rings = alloc_ring_buffers(host.world(), 5, 3);
    ASSERT_NE(rings, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(rings[i].empty());
        EXPECT_EQ(rings[i].capacity, 5u);
        for (int j = 0; j < 5; ++j)
            EXPECT_EQ(rings[i].data[j], 0.0f);
    }
    // Two blocks: the records and the shared samples, both given back.
    EXPECT_EQ(host.rt_pool.live(), 2u);
    free_ring_buffers(host.world(), rings);
    EXPECT_EQ(host.rt_pool.live(), 0u);
    EXPECT_EQ(host.rt_pool.bad_frees(), 0u);
}

TEST(RingBuffer, RingsOfOneArrayStayApart) {
    tenz_test::Host host;
    const int count = 3;
    RingBuffer* rings = alloc_ring_buffers(host.world(), 4, count);
    ASSERT_NE(rings, nullptr);
    // Overfill every ring so that a shared or overlapping region would show up in a neighbour.
    for (int i = 0; i < count; ++i) {
        std::vector<float> samples(6, static_cast<float>(i + 1));
        rings[i].put(samples.data(), 6);
    }
    // Six samples went into four slots, so each ring holds its own number four times and the fifth
    // sample read is an underflow zero. Reading starts only after all rings are filled, so a spill
    // in either direction would be seen.
    for (int i = 0; i < count; ++i) {
        std::vector<float> got(5, -1.0f);
        rings[i].get(got.data(), 5);
        const float v = static_cast<float>(i + 1);
        EXPECT_EQ(got, (std::vector<float> { v, v, v, v, 0 })) << "ring " << i;
    }
    free_ring_buffers(host.world(), rings);
    EXPECT_EQ(host.rt_pool.live(), 0u);
}

TEST(RingBuffer, FailedAllocationLeavesNothingAllocated) {
    // With 0 the first allocation fails; with 1 the first succeeds and the second fails, so the
    // block already taken has to be given back before null is returned.
    for (int successes : { 0, 1 }) {
        tenz_test::Host host;
        host.rt_pool.fail_after(successes);
        EXPECT_EQ(alloc_ring_buffers(host.world(), 64, 2), nullptr) << successes;
        EXPECT_EQ(host.rt_pool.live(), 0u) << successes;
        EXPECT_EQ(host.rt_pool.bad_frees(), 0u) << successes;
    }
}

TEST(RingBuffer, NoRingsAndNullArrayTakeNothing) {
    tenz_test::Host host;
    EXPECT_EQ(alloc_ring_buffers(host.world(), 64, 0), nullptr);
    free_ring_buffers(host.world(), nullptr);
    // Checks the running totals rather than live(), which would also be 0 if a block had been
    // taken and given straight back.
    EXPECT_EQ(host.rt_pool.total_allocs(), 0u);
    EXPECT_EQ(host.rt_pool.total_frees(), 0u);
}

} // namespace
