#pragma once
// Where the voices' modules go when their voices let go of them: a thread of the plug-in's own,
// which releases each under its backend's mutex. Backend internals only (LibTorch).
//
// The last voice of a replaced or freed module takes the module's code, weights and types with it.
// Released on the worker that let go, that work (milliseconds for a large model) would come out
// of the buffers the worker plays, the worker would wait on the backend's mutex behind a load,
// and the model's memory, allocated on the thread that loaded it, would go into the worker's own
// cache of small blocks and come back as the worker's long-lived allocations: every reload would
// leave the heaps a little more mixed. Handed over here, a worker only moves the module into a
// list.
#include <torch/script.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class Backend;

class ModuleRelease {
public:
    // Starts the releasing thread, once per process; later calls do nothing. Non-real-time
    // thread (start_module_release).
    void start();
    // Takes `module` (leaving it empty) to be released on the releasing thread under `backend`'s
    // mutex; counted in backend.modules_in_release until then. Without a releasing thread (it could
    // not start, or the process is ending) it is released here, under the mutex. Workers and
    // non-real-time threads; takes a lock that is only held to move modules in and out.
    void hand_over(Backend& backend, torch::jit::Module& module);
    // Stops the releasing thread after the release it is in (at process exit, before LibTorch is
    // taken down); what is still listed then stays. Non-real-time thread; waits for the thread.
    void stop();

private:
    struct Handed {
        Backend* backend;
        torch::jit::Module module;
    };
    // The releasing thread.
    void loop();

    std::once_flag started_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Handed> handed_; // under mutex_
    bool running_ = false; // under mutex_
    bool stopping_ = false; // under mutex_
    std::thread thread_;
};

// The process's releasing thread. Never destroyed: a worker may hand a module over while the
// process ends. Any thread but an audio thread.
ModuleRelease& module_release();
