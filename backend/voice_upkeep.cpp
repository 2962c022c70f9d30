#include "backend/module_release.hpp"

#include "backend/backend.hpp"
#include "engine/thread_scheduling.hpp"

#include <cstdlib>
#include <system_error>

namespace {
void stop_at_exit() { module_release().stop(); }
} // namespace

void start_module_release() { module_release().start(); }

ModuleRelease& module_release() {
    static ModuleRelease* const the_release = new ModuleRelease();
    return *the_release;
}

void ModuleRelease::start() {
    std::call_once(started_, [this] {
        try {
            thread_ = std::thread(&ModuleRelease::loop, this);
        } catch (const std::system_error&) {
            return; // each module is then released where its voice lets go of it
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = true;
        }
        // Registered after LibTorch's own exit handlers (the library was loaded before the
        // plug-in started this), so it runs before them: no module is released while the library is
        // taken down.
        std::atexit(&stop_at_exit);
    });
}

void ModuleRelease::hand_over(Backend& backend, torch::jit::Module& module) {
    torch::jit::Module gone = std::move(module);
    module = torch::jit::Module();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (running_) {
            backend.modules_in_release.fetch_add(1, std::memory_order_relaxed);
            const bool was_empty = handed_.empty();
            try {
                handed_.push_back({ &backend, std::move(gone) });
            } catch (...) {
                // Out of memory for the list entry: released here, as without the thread.
                backend.modules_in_release.fetch_sub(1, std::memory_order_relaxed);
                lock.unlock();
                std::lock_guard<std::mutex> hold(backend.mutex);
                gone = torch::jit::Module();
                return;
            }
            lock.unlock();
            if (was_empty)
                wake_.notify_one();
            return;
        }
    }
    std::lock_guard<std::mutex> lock(backend.mutex);
    gone = torch::jit::Module();
}

void ModuleRelease::loop() {
    tenz_engine::start_background_thread("tenz-release");
    std::vector<Handed> taken;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !handed_.empty(); });
        if (stopping_)
            return;
        taken.swap(handed_);
        lock.unlock();
        // Each under its backend's mutex: LibTorch frees the module's code while the threads that
        // call into the loaded module under the mutex (settings, reads, loads) may be inside its
        // own, and under the mutex the two never overlap.
        for (Handed& each : taken) {
            {
                std::lock_guard<std::mutex> hold(each.backend->mutex);
                each.module = torch::jit::Module();
            }
            each.backend->modules_in_release.fetch_sub(1, std::memory_order_release);
        }
        taken.clear();
        lock.lock();
    }
}

void ModuleRelease::stop() {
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
}
