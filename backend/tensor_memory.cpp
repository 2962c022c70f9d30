#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "backend/backend.hpp"

namespace {
// LibTorch's own CPU allocator takes every tensor from posix_memalign. glibc serves an aligned
// request by carving the block out of a larger free one, so a freed tensor leaves a hole a little
// too small for the next aligned request of the same size; the small blocks a load makes beside
// it keep the hole from merging. A model reloaded every few seconds while units play grew the
// loading thread's heap by one such hole of each size a load makes, without end (over 200 reloads
// 214 free 8 KiB blocks more). Taken from plain malloc with the alignment made here, a freed
// tensor's block fits the next request of its size exactly.
constexpr std::size_t alignment = 64;
static_assert(alignment >= sizeof(void*) && (alignment & (alignment - 1)) == 0);

// Frees a block from allocate_aligned. Any thread but an audio thread.
void free_aligned(void* data) {
    if (data)
        std::free(static_cast<void**>(data)[-1]);
}

// `bytes` aligned to `alignment`, the block malloc gave stored just before them. Any thread but
// an audio thread (LibTorch's operators on the workers, loads on the non-real-time thread).
void* allocate_aligned(std::size_t bytes) {
    TORCH_CHECK(bytes <= SIZE_MAX - alignment, "not enough memory: you tried to allocate ", bytes, " bytes.");
    void* block = std::malloc(bytes + alignment);
    TORCH_CHECK(block, "not enough memory: you tried to allocate ", bytes, " bytes.");
    // malloc's blocks are aligned to 16, so the aligned start after room for one pointer lies at
    // most `alignment` bytes in.
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + sizeof(void*) + alignment - 1)
        & ~static_cast<std::uintptr_t>(alignment - 1);
    void* data = reinterpret_cast<void*>(start);
    static_cast<void**>(data)[-1] = block;
    return data;
}

// Both spellings of allocate and a copy_data are declared so that this compiles against every
// LibTorch we build with: 1.13's interface has a const allocate, later ones a non-const one and a
// copy_data of their own; whichever the base declares is the one overridden.
class MallocTensorAllocator final : public c10::Allocator {
public:
    c10::DataPtr allocate(std::size_t bytes) const { return data_ptr(bytes); }
    c10::DataPtr allocate(std::size_t bytes) { return data_ptr(bytes); }
    c10::DeleterFnPtr raw_deleter() const { return &free_aligned; }
    void copy_data(void* dest, const void* src, std::size_t count) const {
        if (count)
            std::memcpy(dest, src, count);
    }

private:
    // The context is the data itself, as with LibTorch's own allocator, so that LibTorch sees a
    // plain data pointer (one it may share or free with raw_deleter).
    static c10::DataPtr data_ptr(std::size_t bytes) {
        void* data = bytes ? allocate_aligned(bytes) : nullptr;
        return { data, data, &free_aligned, c10::Device(c10::DeviceType::CPU) };
    }
};
} // namespace

void use_malloc_for_tensors() {
    static MallocTensorAllocator allocator;
    c10::SetCPUAllocator(&allocator);
}
