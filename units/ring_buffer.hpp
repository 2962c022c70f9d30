#pragma once
// Fixed-capacity circular buffers of samples that let a unit gather and play audio in blocks of
// the server's size while its model works in buffers of another size.
//
// Threads: a ring is touched only by the thread that runs its unit (the audio thread, which on
// supernova is whichever DSP thread runs the unit, or the rendering thread offline); there is no
// lock and no atomic. Nothing here allocates except
// alloc_ring_buffers, which takes real-time memory and so may run in a unit constructor.
#include <cstdint>

struct World;

// A plain record, set up field by field by alloc_ring_buffers.
struct RingBuffer {
    // Appends n samples from src; a full ring drops its oldest sample for each new one.
    void put(const float* src, int32_t n);
    // Moves n samples into dst, oldest first, and writes 0.0 for each sample the ring does not hold.
    void get(float* dst, int32_t n);
    // True when the ring holds no sample.
    bool empty() const;

    float* data; // into the array's shared sample block, which ring 0 releases
    uint64_t capacity;
    int32_t head; // next write
    int32_t tail; // next read
    bool full; // a write made head reach tail
};

// `count` zeroed, empty rings of `capacity` samples from the real-time pool (two blocks: the
// records and one shared sample block), or null with nothing left allocated. A count below 1
// yields null: there is nothing to hold, and ring 0 must exist to release the samples.
RingBuffer* alloc_ring_buffers(World* world, uint64_t capacity, int32_t count);
// Returns an array made by alloc_ring_buffers to the real-time pool; null is ignored.
void free_ring_buffers(World* world, RingBuffer* rings);
