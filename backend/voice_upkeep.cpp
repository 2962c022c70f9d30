#include "backend/voice_upkeep.hpp"

#include "backend/backend.hpp"
#include "engine/thread_scheduling.hpp"

#include <cstdlib>
#include <system_error>

namespace {
void stop_at_exit() { voice_upkeep().stop(); }
} // namespace

void start_voice_upkeep() { voice_upkeep().start(); }

VoiceUpkeep& voice_upkeep() {
    static VoiceUpkeep* const the_upkeep = new VoiceUpkeep();
    return *the_upkeep;
}

void VoiceUpkeep::start() {
    std::call_once(started_, [this] {
        try {
            thread_ = std::thread(&VoiceUpkeep::loop, this);
        } catch (const std::system_error&) {
            return; // each task is then done where it comes up
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = true;
        }
        // Registered after LibTorch's own exit handlers (the library was loaded before the
        // plug-in started this), so it runs before them: no module is released while the library
        // is taken down.
        std::atexit(&stop_at_exit);
    });
}

bool VoiceUpkeep::post(Task&& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_)
        return false;
    if (task.refill)
        for (const Task& waiting : tasks_)
            if (waiting.refill && waiting.backend == task.backend)
                return true;
    Backend& backend = *task.backend;
    const bool was_empty = tasks_.empty();
    try {
        tasks_.push_back(std::move(task));
    } catch (...) {
        return false; // out of memory for the list entry
    }
    backend.upkeep_pending.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    if (was_empty)
        wake_.notify_one();
    return true;
}

void VoiceUpkeep::release(Backend& backend, torch::jit::Module& module) {
    Task task { &backend, std::move(module), false };
    module = torch::jit::Module();
    if (post(std::move(task)))
        return;
    std::lock_guard<std::mutex> lock(backend.mutex);
    task.module = torch::jit::Module();
}

void VoiceUpkeep::refill(Backend& backend) {
    if (!post(Task { &backend, torch::jit::Module(), true }))
        backend.make_spare_voices();
}

void VoiceUpkeep::loop() {
    tenz_engine::start_background_thread("tenz-voices");
    std::vector<Task> taken;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_)
            return;
        taken.swap(tasks_);
        lock.unlock();
        for (Task& task : taken) {
            if (task.refill) {
                task.backend->make_spare_voices();
            } else {
                // Under the backend's mutex: LibTorch frees the module's code while the threads
                // that call into the loaded module under the mutex (settings, reads, loads) may be
                // inside its own, and under the mutex the two never overlap.
                std::lock_guard<std::mutex> hold(task.backend->mutex);
                task.module = torch::jit::Module();
            }
            task.backend->upkeep_pending.fetch_sub(1, std::memory_order_release);
        }
        taken.clear();
        lock.lock();
    }
}

void VoiceUpkeep::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_)
            return;
        running_ = false;
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
    // What is still listed stays (its modules are left to the process's end), but no longer
    // counts as pending: a backend destroyed after this (the registry's, at exit) would otherwise
    // wait for it without end.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Task& task : tasks_)
        task.backend->upkeep_pending.fetch_sub(1, std::memory_order_release);
}
