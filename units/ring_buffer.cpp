/*
 * Circular sample buffers: put writes at head, get reads at tail, and both indices wrap at
 * capacity. Equal indices mean either empty or full, and the full flag tells the two apart, so
 * both methods update it with every sample they move. One allocation of samples backs a whole
 * array of rings, which is why the array is made and released as one.
 */
#include "units/ring_buffer.hpp"

#include <SC_PlugIn.h>

#include <cstddef>
#include <cstring>
#include <limits>

#include "plugin/interface_table.hpp"

namespace {
// The index after `index`, computed wide so that it cannot overflow on the way.
inline int32_t advance(int32_t index, uint64_t capacity) {
    // With capacity 4, index 3 gives 0. Capacity must not be 0 here; put and get return before
    // that.
    return static_cast<int32_t>((static_cast<uint64_t>(static_cast<int64_t>(index)) + 1) % capacity);
}
} // namespace

void RingBuffer::put(const float* src, int32_t n) {
    if (capacity == 0 || n <= 0)
        return;
    for (int32_t i = 0; i < n; ++i) {
        data[head] = src[i];
        head = advance(head, capacity);
        // full still describes the state before this write: the oldest sample was just
        // overwritten, so tail moves along with head and the two stay equal.
        if (full)
            tail = advance(tail, capacity);
        full = head == tail;
    }
}

void RingBuffer::get(float* dst, int32_t n) {
    if (capacity == 0 || n <= 0)
        return;
    for (int32_t i = 0; i < n; ++i) {
        if (empty()) {
            dst[i] = 0.0f;
            continue;
        }
        dst[i] = data[tail];
        tail = advance(tail, capacity);
        full = false;
    }
}

bool RingBuffer::empty() const { return !full && head == tail; }

RingBuffer* alloc_ring_buffers(World* world, uint64_t capacity, int32_t count) {
    if (count <= 0)
        return nullptr;
    const uint64_t rings = static_cast<uint64_t>(count);
    // A byte count that does not fit size_t cannot be had from any pool.
    if (capacity > std::numeric_limits<size_t>::max() / sizeof(float) / rings)
        return nullptr;
    const size_t samples = static_cast<size_t>(capacity * rings);

    auto* records = static_cast<RingBuffer*>(ft->fRTAlloc(world, rings * sizeof(RingBuffer)));
    auto* block = static_cast<float*>(ft->fRTAlloc(world, samples * sizeof(float)));
    if (!records || !block) {
        if (records)
            ft->fRTFree(world, records);
        if (block)
            ft->fRTFree(world, block);
        return nullptr;
    }
    std::memset(block, 0, samples * sizeof(float));
    for (uint64_t i = 0; i < rings; ++i) {
        RingBuffer& ring = records[i];
        ring.data = block + i * capacity;
        ring.capacity = capacity;
        ring.head = 0;
        ring.tail = 0;
        ring.full = false;
    }
    return records;
}

void free_ring_buffers(World* world, RingBuffer* rings) {
    if (!rings)
        return;
    // The samples go first, because their address is read from the records.
    ft->fRTFree(world, rings[0].data);
    ft->fRTFree(world, rings);
}
