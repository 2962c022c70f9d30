#pragma once
// The voices' upkeep off the workers: a thread of the plug-in's own that releases the modules
// voices let go of, each under its backend's mutex, and makes the spare voices that new notes
// take. Backend internals only (LibTorch).
//
// Both were the workers' before. The last voice of a replaced or freed module takes the module's
// code, weights and types with it: on the worker that let go that cost milliseconds for a large
// model, out of the buffers the worker plays, after waiting on the backend's mutex behind a load.
// Making a spare voice (a copy of the model's state, hundreds of microseconds even for a small
// model) came out of the buffers of the worker whose note took the last one. A worker now only
// moves a module into a list, or asks for spares.
#include <torch/script.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class Backend;

class VoiceUpkeep {
public:
    // Starts the upkeep thread, once per process; later calls do nothing. Non-real-time thread
    // (start_voice_upkeep).
    void start();
    // Takes `module` (leaving it empty) to be released on the upkeep thread under `backend`'s
    // mutex. Without the thread (it could not start, was never started, or the process is ending)
    // it is released here, under the mutex. Workers and non-real-time threads; takes a lock that
    // is only held to move tasks in and out.
    void release(Backend& backend, torch::jit::Module& module);
    // Makes up `backend`'s spare voices (Backend::make_spare_voices) on the upkeep thread, or here
    // without the thread; a request already waiting for the same backend counts for both. Workers
    // and non-real-time threads, as release.
    void refill(Backend& backend);
    // Stops the upkeep thread after the task it is in (at process exit, before LibTorch is taken
    // down); what is still listed then stays, no longer counted as pending for its backend.
    // Non-real-time thread; waits for the thread.
    void stop();

private:
    // One task, counted in its backend's upkeep_pending until done: a module to release, or
    // (module empty, refill set) the backend's spares to make up.
    struct Task {
        Backend* backend;
        torch::jit::Module module;
        bool refill = false;
    };
    // Lists the task and wakes the thread; false when there is no thread or no room, and the
    // caller does the task itself.
    bool post(Task&& task);
    // The upkeep thread.
    void loop();

    std::once_flag started_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Task> tasks_; // under mutex_
    bool running_ = false; // under mutex_
    bool stopping_ = false; // under mutex_
    std::thread thread_;
};

// The process's upkeep. Never destroyed: a worker may release a module while the process ends.
// Any thread but an audio thread.
VoiceUpkeep& voice_upkeep();
