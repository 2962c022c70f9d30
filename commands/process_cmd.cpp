// "/tenz_process" model_id method in_buffer out_buffer [buffer_size]: runs a processing method over
// every frame of the input buffer and leaves the result in the output buffer, with no synth.
// "/tenz_process" "cancel" out_buffer stops the run that writes that buffer.
//
// A run is a chain of asynchronous commands: the chunks run on a thread of the run's own, and each
// slice looks on the non-real-time thread at how far that thread got, waiting a few milliseconds
// at most; its real-time stage sends the progress, and its completion message
// ("/tenz_process" "continue" slot generation) comes back here on the real-time thread with the
// reply address of the client that asked, which queues the next slice behind whatever else the
// client sent meanwhile. A command of several stages (a "/b_alloc" and its "/done", then a
// "/sync") meets a slice at each of its stages, so a slice is kept short. The result is put in place by the server's own "/b_gen" with the buffer
// generator "tenz_process" (allocated on the non-real-time thread, swapped in on the real-time
// thread, the old data freed afterwards by the server), so no unit ever reads a half-written
// buffer and the server frees its memory its own way. Offline every stage runs at once, so a run
// is one slice with no time limit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "commands/cmd_data.hpp"
#include "commands/commands.hpp"
#include "commands/osc_writer.hpp"
#include "commands/process_job.hpp"
#include "server_table/interface_table.hpp"
#include "console/console.hpp"
#include "server_table/server_mode.hpp"

namespace {

constexpr int max_runs = 32;
// One slice's time on the non-real-time thread when the run's thread could not be made and the
// chunks run in slices there: other commands wait at most that long, and the gap between two
// slices (one control period) is a few percent of it.
constexpr auto slice_budget = std::chrono::milliseconds(20);
// How long a slice waits for the run's thread to end before it reports and hands over: the
// longest wait it adds to each stage of another command.
constexpr auto look_wait = std::chrono::milliseconds(4);
constexpr auto progress_interval = std::chrono::milliseconds(100);
constexpr int32_t default_buffer_size = 2048;
constexpr size_t message_capacity = 64;

// What a slice's real-time stage reports: progress from 0 to 1, or how the run ended.
constexpr float failed_value = -1.0f;
constexpr float cancelled_value = -2.0f;

// One run in flight. `claimed`, `generation`, `out_buffer` and `cancel` are claimed and read on
// the real-time thread and released on the non-real-time thread; `job` and `last_report` belong
// to the non-real-time thread, `expecting_continue` to the real-time thread.
struct RunSlot {
    std::atomic<uint32_t> claimed { 0 };
    std::atomic<uint32_t> generation { 0 };
    std::atomic<int32_t> out_buffer { -1 };
    std::atomic<uint32_t> cancel { 0 };
    std::atomic<uint32_t> finished { 0 };
    // Real time: set by the buffer generator, 1 when the result went in, 2 when it could not.
    std::atomic<uint32_t> placed { 0 };
    bool expecting_continue = false;
    bool placing = false; // real-time thread: the "/b_gen" was handed to the server
    ProcessJob* job = nullptr;
    std::chrono::steady_clock::time_point last_report;
};

RunSlot slots[max_runs];

struct ProcessCmdData {
    int32_t slot;
    uint32_t generation;
    bool first; // the slice that checks the request and starts the job
    ProcessRequest request;
    // Written by stage two for stage three.
    bool report;
    float value;
    bool go_on;
    bool placed; // supernova offline: the result is in the buffer's non-real-time copy
    int32_t message_size;
    char message[message_capacity];
};

// Real-time thread: progress or outcome of the run writing `out_buffer`, to every client that
// asked for notifications (the server's node replies: the interface has no reply of a plug-in's
// own to one client). Nothing offline, where no client listens.
void send_progress(World* world, int32_t out_buffer, float value) {
    if (!world->mRealTime)
        return;
    Node* root = ft->fGetNode(world, 0);
    if (root)
        ft->fSendNodeReply(root, out_buffer, "/tenz_progress", 1, &value);
}

// Non-real-time thread: ends a run whose output was not written.
void release(RunSlot& slot) {
    delete slot.job;
    slot.job = nullptr;
    slot.out_buffer.store(-1);
    slot.claimed.store(0, std::memory_order_release);
}

bool slot_matches(int32_t index, uint32_t generation) {
    return index >= 0 && index < max_runs && slots[index].claimed.load(std::memory_order_acquire) != 0
        && slots[index].generation.load() == generation;
}

#ifdef SUPERNOVA
// What the server's buffer update copies; the lock stays the buffer's own.
void copy_buffer(SndBuf& to, const SndBuf& from) {
    to.samplerate = from.samplerate;
    to.sampledur = from.sampledur;
    to.data = from.data;
    to.channels = from.channels;
    to.samples = from.samples;
    to.frames = from.frames;
    to.mask = from.mask;
    to.mask1 = from.mask1;
    to.coord = from.coord;
}

// supernova, offline: a completion message that starts work of the non-real-time thread is lost
// while it renders, so its own "/b_gen" cannot put the result in place. The run does what that
// command does instead: the data allocated here into the buffer's non-real-time copy, which the
// real-time stage copies into the buffer the units read. The data it replaces is not freed: which
// allocator supernova took it from is not part of the interface, and a render is one process.
void place_offline(World* world, RunSlot& slot, ProcessCmdData& data) {
    SndBuf* buf = World_GetNRTBuf(world, static_cast<uint32>(slot.job->out_buffer()));
    data.go_on = slot.job->place(buf);
    data.placed = data.go_on;
    // Its own commands that read buffers run on this thread, and may run before the real-time
    // stage: the buffer they read gets the result now too (the old data stays valid, see above).
    if (data.placed)
        copy_buffer(*World_GetBuf(world, static_cast<uint32>(slot.job->out_buffer())), *buf);
    release(slot);
}

#endif

bool slice_stage2(World* world, void* record) {
    auto* data = static_cast<ProcessCmdData*>(record);
    RunSlot& slot = slots[data->slot];
    const auto now = std::chrono::steady_clock::now();
    data->report = true;
    data->go_on = false;
    if (data->first) {
        slot.job = ProcessJob::start(world, data->request).release();
        slot.last_report = now;
        if (!slot.job) {
            data->value = failed_value;
            release(slot);
            return true;
        }
        // Offline every stage runs at once and a render waits for its commands: the chunks run
        // right here.
        if (world->mRealTime)
            slot.job->start_thread();
    }
    if (slot.cancel.load() != 0) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: tenz_process: cancelled; buffer %d left as it was\n",
                                    static_cast<int>(slot.job->out_buffer()));
        data->value = cancelled_value;
        release(slot);
        return true;
    }
    const ProcessJob::Step step
        = slot.job->threaded() ? slot.job->wait(look_wait) : slot.job->run(slice_budget, !world->mRealTime);
    if (step == ProcessJob::Step::failed) {
        data->value = failed_value;
        release(slot);
        return true;
    }
    data->value = slot.job->fraction();
    data->go_on = true;
    if (step == ProcessJob::Step::finished) {
        slot.finished.store(1);
        // The last progress, 1, goes out when the result is in place.
        data->report = false;
#ifdef SUPERNOVA
        if (!world->mRealTime)
            place_offline(world, slot, *data);
#endif
        return true;
    }
    const auto after = std::chrono::steady_clock::now();
    data->report = data->first || after - slot.last_report >= progress_interval;
    if (data->report)
        slot.last_report = after;
    return true;
}

// Real-time thread. True hands the completion message, the next step, to the server.
bool slice_stage3(World* world, void* record) {
    auto* data = static_cast<ProcessCmdData*>(record);
    if (data->report)
        send_progress(world, data->request.out_buffer, data->value);
    if (!data->go_on)
        return false;
#ifdef SUPERNOVA
    if (data->placed) {
        const auto index = static_cast<uint32>(data->request.out_buffer);
        copy_buffer(*World_GetBuf(world, index), *World_GetNRTBuf(world, index));
        world->mSndBufUpdates[index].writes++;
        return true;
    }
#endif
    slots[data->slot].expecting_continue = true;
    return true;
}

bool no_done(World*, void*) { return false; }
// Offline, where one command is the whole run: "/done" only when the result was put in place.
bool done_when_finished(World*, void* record) { return static_cast<ProcessCmdData*>(record)->go_on; }
bool nothing(World*, void*) { return true; }

// Real time, after the "/b_gen" was handed over: one round of waiting for the generator. Its
// stage two runs after the generator's (the non-real-time thread takes them in order), so once it
// sees the result placed, the generator's swap is already queued ahead of this round's real-time
// stage, and the "/done" of the fourth stage reaches the client after the buffer is in place.
bool await_stage2(World*, void* record) {
    auto* data = static_cast<ProcessCmdData*>(record);
    RunSlot& slot = slots[data->slot];
    const uint32_t placed = slot.placed.load();
    data->go_on = placed == 0;
    data->placed = placed == 1;
    if (placed != 0)
        release(slot);
    return true;
}

// True in every round: the server runs the fourth stage, which sends the "/done", only after a
// third stage that returned true. The last round's completion message finds no run expecting it.
bool await_stage3(World* world, void* record) {
    auto* data = static_cast<ProcessCmdData*>(record);
    if (data->go_on)
        slots[data->slot].expecting_continue = true;
    else
        send_progress(world, data->request.out_buffer, data->placed ? 1.0f : failed_value);
    return true;
}

bool await_stage4(World*, void* record) { return static_cast<ProcessCmdData*>(record)->placed; }

ProcessCmdData* new_record(World* world, int32_t slot, uint32_t generation, int32_t out_buffer) {
    auto* data = static_cast<ProcessCmdData*>(ft->fRTAlloc(world, sizeof(ProcessCmdData)));
    if (!data) {
        tenz_console::console().say(tenz_console::Stream::post, "ProcessCmdData: alloc failed.\n");
        return nullptr;
    }
    std::memset(data, 0, sizeof *data);
    data->slot = slot;
    data->generation = generation;
    data->request.out_buffer = out_buffer;
    return data;
}

// The completion message that brings a slice back here.
void write_continue(ProcessCmdData& data) {
    OscWriter osc(data.message, sizeof data.message);
    osc.begin("/cmd", ",ssii");
    osc.string("/tenz_process");
    osc.string("continue");
    osc.integer(data.slot);
    osc.integer(static_cast<int32_t>(data.generation));
    data.message_size = osc.size();
}

// The completion message that puts the result in place: the server's "/b_gen" of the output
// buffer with our generator, which finds the run by its slot and generation.
void write_place(ProcessCmdData& data) {
    OscWriter osc(data.message, sizeof data.message);
    osc.begin("/b_gen", ",isii");
    osc.integer(data.request.out_buffer);
    osc.string("tenz_process");
    osc.integer(data.slot);
    osc.integer(static_cast<int32_t>(data.generation));
    data.message_size = osc.size();
}

void start_slice(World* world, void* reply_addr, ProcessCmdData* data) {
    if (world->mRealTime) {
        write_continue(*data);
        ft->fDoAsynchronousCommand(world, reply_addr, "", data, slice_stage2, slice_stage3, no_done, FreeCmdData,
                                   data->message_size, data->message);
        return;
    }
    // Offline the one slice runs every chunk, and the run ends in the same command (supernova does
    // not start an asynchronous command from a completion message while it renders).
#ifdef SUPERNOVA
    data->message_size = 0;
#else
    write_place(*data);
#endif
    ft->fDoAsynchronousCommand(world, reply_addr, "/tenz_process", data, slice_stage2, slice_stage3, done_when_finished,
                               FreeCmdData, data->message_size, data->message_size > 0 ? data->message : nullptr);
}

// Real-time thread: a slice's completion message.
void continue_run(World* world, sc_msg_iter& args, void* reply_addr) {
    const int32_t index = read_int(args);
    const uint32_t generation = static_cast<uint32_t>(read_int(args));
    if (!slot_matches(index, generation) || !slots[index].expecting_continue)
        return; // not a run of ours now: a stray or repeated message changes nothing
    RunSlot& slot = slots[index];
    slot.expecting_continue = false;
    auto* data = new_record(world, index, generation, slot.out_buffer.load());
    if (!data)
        return; // the run stays claimed: out of real-time memory, the server is in trouble anyway
    if (slot.finished.load() == 0) {
        start_slice(world, reply_addr, data);
        return;
    }
    if (!slot.placing) {
        // The server's own buffer command puts the result in place, as the completion message of
        // a command that does nothing else.
        slot.placing = true;
        write_place(*data);
        ft->fDoAsynchronousCommand(world, reply_addr, "", data, nothing, nothing, no_done, FreeCmdData,
                                   data->message_size, data->message);
        data = new_record(world, index, generation, slot.out_buffer.load());
        if (!data)
            return;
    }
    write_continue(*data);
    ft->fDoAsynchronousCommand(world, reply_addr, "/tenz_process", data, await_stage2, await_stage3, await_stage4,
                               FreeCmdData, data->message_size, data->message);
}

void cancel_run(World* world, sc_msg_iter& args) {
    const int32_t out_buffer = read_int(args);
    for (RunSlot& slot : slots) {
        if (slot.claimed.load(std::memory_order_acquire) != 0 && slot.out_buffer.load() == out_buffer
            && out_buffer >= 0) {
            slot.cancel.store(1);
            return;
        }
    }
    tenz_console::console().say(tenz_console::Stream::post,
                                "TenzBackend: tenz_process: no run writes buffer %d, nothing to cancel\n",
                                static_cast<int>(out_buffer));
    (void)world;
}

bool buffer_exists(World* world, int32_t index) {
    return index >= 0 && static_cast<uint32_t>(index) < world->mNumSndBufs;
}

void refuse(World* world, int32_t out_buffer) { send_progress(world, out_buffer, failed_value); }

// A free slot claimed for `out_buffer`, or -1 (printed) when none is free or another run writes
// that buffer.
int32_t claim(int32_t out_buffer) {
    for (RunSlot& slot : slots) {
        if (slot.claimed.load(std::memory_order_acquire) != 0 && slot.out_buffer.load() == out_buffer) {
            tenz_console::console().say(tenz_console::Stream::post,
                                        "TenzBackend: tenz_process: buffer %d is the output of a run already\n",
                                        static_cast<int>(out_buffer));
            return -1;
        }
    }
    for (int32_t i = 0; i < max_runs; ++i) {
        uint32_t expected = 0;
        if (slots[i].claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            slots[i].generation.fetch_add(1);
            slots[i].out_buffer.store(out_buffer);
            slots[i].cancel.store(0);
            slots[i].finished.store(0);
            slots[i].placed.store(0);
            slots[i].expecting_continue = false;
            slots[i].placing = false;
            return i;
        }
    }
    tenz_console::console().say(tenz_console::Stream::post,
                                "TenzBackend: tenz_process: %d runs at once already; wait for one to end\n", max_runs);
    return -1;
}

} // namespace

// Real-time thread: reads and checks what needs no model, then the first slice does the rest.
void ProcessCmd(World* world, void*, sc_msg_iter* args, void* reply_addr) {
    note_server_mode(world);
    if (args->nextTag('i') == 's') {
        const char* word = args->gets();
        if (word && std::strcmp(word, "continue") == 0)
            continue_run(world, *args, reply_addr);
        else if (word && std::strcmp(word, "cancel") == 0)
            cancel_run(world, *args);
        else
            tenz_console::console().say(tenz_console::Stream::post,
                                        "Error: tenz_process needs a model id (or the word cancel), not %s\n",
                                        word ? word : "");
        return;
    }
    const int32_t id = read_int(*args);
    const char* method = args->nextTag('i') == 's' ? args->gets() : nullptr;
    if (!method)
        read_int(*args);
    const int32_t in_buffer = read_int(*args);
    const int32_t out_buffer = read_int(*args);
    const int32_t buffer_size = args->remain() > 0 ? read_int(*args) : default_buffer_size;
    if (id < 0 || !method) {
        tenz_console::console().say(
            tenz_console::Stream::post,
            "Error: tenz_process needs a model id, a method name, an input and an output buffer\n");
        refuse(world, out_buffer);
        return;
    }
    for (const int32_t index : { in_buffer, out_buffer }) {
        if (!buffer_exists(world, index)) {
            tenz_console::console().say(tenz_console::Stream::post,
                                        "TenzBackend: tenz_process: buffer %d does not exist (the server has %d)\n",
                                        static_cast<int>(index), static_cast<int>(world->mNumSndBufs));
            refuse(world, out_buffer);
            return;
        }
    }
    if (in_buffer == out_buffer) {
        tenz_console::console().say(
            tenz_console::Stream::post,
            "TenzBackend: tenz_process: the output buffer %d is the input buffer; give another\n",
            static_cast<int>(out_buffer));
        refuse(world, out_buffer);
        return;
    }
    const int32_t index = claim(out_buffer);
    if (index < 0) {
        refuse(world, out_buffer);
        return;
    }
    const char* texts[] = { method };
    char* copies[1];
    auto* data = new_cmd_record<ProcessCmdData>(world, texts, copies, "ProcessCmdData: alloc failed.\n");
    if (!data) {
        slots[index].claimed.store(0, std::memory_order_release);
        return;
    }
    std::memset(data, 0, sizeof *data);
    data->slot = index;
    data->generation = slots[index].generation.load();
    data->first = true;
    data->request = ProcessRequest { id, copies[0], in_buffer, out_buffer, buffer_size };
    start_slice(world, reply_addr, data);
}

// Non-real-time thread, inside the server's "/b_gen" of the output buffer.
void ProcessBufGen(World* world, SndBuf* buf, sc_msg_iter* args) {
    note_server_mode(world);
    const int32_t index = read_int(*args);
    const uint32_t generation = static_cast<uint32_t>(read_int(*args));
    if (!slot_matches(index, generation))
        return;
    RunSlot& slot = slots[index];
    if (!slot.job || slot.finished.load() == 0 || buf != World_GetNRTBuf(world, slot.job->out_buffer()))
        return;
    const bool placed = slot.job->place(buf);
    if (!world->mRealTime) {
        release(slot);
        return;
    }
    // The run's waiting rounds end it, after the server's swap.
    delete slot.job;
    slot.job = nullptr;
    slot.placed.store(placed ? 1 : 2);
}
