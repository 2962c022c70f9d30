/*
 * Defines the heap functions and four pthread functions for the whole process, so that a call
 * passes through count() before it is forwarded to the real implementation. A call adds to the
 * totals only while its own thread is inside a scope and not paused: the two depths are per
 * thread, the totals are atomics shared by all threads. Heap calls go on to glibc's own entry
 * points, pthread calls to pointers that resolve() looks up, and report() appends the totals at
 * exit.
 */
#include "tests/rtcheck/rt_check.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// glibc's own allocator entry points, under the names it exports for exactly this.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

// Initial-exec: reading it never allocates (a lazily allocated TLS block would call malloc).
__thread int scope_depth __attribute__((tls_model("initial-exec"))) = 0;
// A depth rather than a flag, so pauses may nest; each needs its resume on the same thread.
__thread int paused __attribute__((tls_model("initial-exec"))) = 0;

std::atomic<uint64_t> scopes { 0 }, heap { 0 }, mutex { 0 }, threads { 0 };

inline void count(std::atomic<uint64_t>& counter) {
    if (scope_depth > 0 && paused == 0)
        counter.fetch_add(1, std::memory_order_relaxed);
}

using LockFn = int (*)(pthread_mutex_t*);
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using JoinFn = int (*)(pthread_t, void**);
LockFn real_lock = nullptr, real_trylock = nullptr;
CreateFn real_create = nullptr;
JoinFn real_join = nullptr;

// RTLD_NEXT searches the libraries after this one and so skips the wrappers below; a call by plain
// name would come straight back to them and recurse.
__attribute__((constructor)) void resolve() {
    real_lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    real_trylock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    real_create = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    real_join = reinterpret_cast<JoinFn>(dlsym(RTLD_NEXT, "pthread_join"));
}

__attribute__((destructor)) void report() {
    const char* path = std::getenv("TENZ_RT_CHECK_OUT");
    if (!path)
        return;
    // The fixed text takes 30 characters and four 64-bit numbers at most 20 digits each, 110 in
    // all, so the line is never cut.
    char line[160];
    const int length
        = std::snprintf(line, sizeof line, "scopes=%llu heap=%llu mutex=%llu threads=%llu\n",
                        static_cast<unsigned long long>(scopes.load()), static_cast<unsigned long long>(heap.load()),
                        static_cast<unsigned long long>(mutex.load()), static_cast<unsigned long long>(threads.load()));
    // O_APPEND lets several processes add their lines to one file without overwriting each other.
    const int file = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (file < 0)
        return;
    if (write(file, line, static_cast<size_t>(length)) < 0) {
        // Nothing to do: the reader finds no line and fails.
    }
    close(file);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void tenz_rt_scope_enter() {
    // Only the outermost entry counts as a scope: a constructor that calls its calculation
    // function goes from 0 to 1 and then to 2, and adds one. The depth rises even while paused,
    // which keeps it in step with the leave.
    if (scope_depth++ == 0 && paused == 0)
        scopes.fetch_add(1, std::memory_order_relaxed);
}
__attribute__((visibility("default"))) void tenz_rt_scope_leave() { --scope_depth; }
__attribute__((visibility("default"))) void tenz_rt_check_pause() { ++paused; }
__attribute__((visibility("default"))) void tenz_rt_check_resume() { --paused; }
__attribute__((visibility("default"))) TenzRtCounts tenz_rt_check_counts() {
    return { scopes.load(), heap.load(), mutex.load(), threads.load() };
}
__attribute__((visibility("default"))) void tenz_rt_check_reset() {
    scopes = 0;
    heap = 0;
    mutex = 0;
    threads = 0;
}

// The heap wrappers reach glibc by fixed name rather than through dlsym, which may itself allocate
// and would then call back in here before any pointer was set.
__attribute__((visibility("default"))) void* malloc(size_t size) {
    count(heap);
    return __libc_malloc(size);
}
__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
    count(heap);
    return __libc_calloc(n, size);
}
__attribute__((visibility("default"))) void* realloc(void* block, size_t size) {
    count(heap);
    return __libc_realloc(block, size);
}
__attribute__((visibility("default"))) void free(void* block) {
    // Freeing null does no heap work, so it is not counted.
    if (block)
        count(heap);
    __libc_free(block);
}
__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
    count(heap);
    return __libc_memalign(alignment, size);
}
__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
    count(heap);
    return __libc_memalign(alignment, size);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t size) {
    count(heap);
    void* block = __libc_memalign(alignment, size);
    if (!block)
        return 12; // ENOMEM
    *out = block;
    return 0;
}

__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* m) {
    count(mutex);
    // Another library's constructor may lock a mutex before resolve() has run as a constructor
    // here, so the pointer is looked up on first need.
    if (!real_lock)
        resolve();
    return real_lock(m);
}
__attribute__((visibility("default"))) int pthread_mutex_trylock(pthread_mutex_t* m) {
    count(mutex);
    if (!real_trylock)
        resolve();
    return real_trylock(m);
}
__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
    count(threads);
    if (!real_create)
        resolve();
    return real_create(thread, attr, start, arg);
}
__attribute__((visibility("default"))) int pthread_join(pthread_t thread, void** result) {
    count(threads);
    if (!real_join)
        resolve();
    return real_join(thread, result);
}
}
