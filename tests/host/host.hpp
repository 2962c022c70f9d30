#pragma once
// A stand-in for the server, for unit tests that need control over it: an InterfaceTable and a
// World filled here, printed text captured for exact comparison, allocators that can be told to
// fail, asynchronous commands run at once (stage 2, then clean-up), and units built from their
// registered definitions with chosen inputs, outputs, block size and real-time flag.
//
// One Host at a time: the server calls back through plain function pointers, which find the
// current Host through a static pointer.
#include <SC_FifoMsg.h>
#include <SC_PlugIn.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tenz_test {

struct CommandDef {
    std::string name;
    PlugInCmdFunc func;
    void* user_data;
};

struct UnitDef {
    std::string name;
    size_t alloc_size;
    UnitCtorFunc ctor;
    UnitDtorFunc dtor;
    uint32 flags;
};

struct AsyncCall {
    std::string cmd_name;
    void* cmd_data;
    AsyncStageFn stage2, stage3, stage4;
    AsyncFreeFn cleanup;
    int completion_size;
    void* completion_data;
};

// An allocator that counts what it hands out and can be told to refuse.
class Pool {
public:
    void* alloc(size_t size);
    void free(void* block);
    // Refuse every allocation after `successes` more have been granted (-1: never refuse).
    void fail_after(int successes) { fail_after_ = successes; }
    size_t live() const { return live_.size(); }
    size_t total_allocs() const { return allocs_; }
    size_t total_frees() const { return frees_; }
    // Frees of blocks this pool did not hand out (or handed out and freed already).
    size_t bad_frees() const { return bad_frees_; }

private:
    std::mutex mutex_;
    std::set<void*> live_;
    int fail_after_ = -1;
    size_t allocs_ = 0, frees_ = 0, bad_frees_ = 0;
};

// A unit built on the stand-in: its memory, input and output buffers.
class TestUnit {
public:
    ~TestUnit();
    Unit* unit() { return unit_; }
    template <class T> T* as() { return reinterpret_cast<T*>(unit_); }
    // Sets every sample of input `index` for the next calls.
    void set_input(int index, float value);
    float* input(int index) { return inputs_[index].data(); }
    // The calculation rate the unit sees for input `index` (calc_FullRate unless set).
    void set_input_rate(int index, int rate);
    const float* output(int index) const { return outputs_[index].data(); }
    int block() const { return block_; }
    // One calculation call with the block size.
    void run();
    // Runs the destructor entry (if any) now; the destructor of TestUnit then only frees memory.
    void destroy();

private:
    friend class Host;
    Unit* unit_ = nullptr;
    const UnitDef* def_ = nullptr;
    std::vector<std::vector<float>> inputs_, outputs_;
    std::vector<float*> in_ptrs_, out_ptrs_;
    std::vector<Wire> wires_;
    std::vector<Wire*> wire_ptrs_;
    std::unique_ptr<Rate> rate_;
    int block_ = 64;
    bool destroyed_ = false;
};

class Host {
public:
    // Installs the stand-in table and runs the plug-in's registration against it.
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    static Host* current();

    InterfaceTable& table() { return table_; }
    World* world() { return &world_; }

    // Everything printed through fPrint since the last call, and cleared.
    std::string take_printed();
    const std::string& printed() const { return printed_; }

    Pool rt_pool, nrt_pool;
    std::vector<CommandDef> commands;
    std::vector<UnitDef> units;
    std::vector<AsyncCall> async_calls;
    // When false, asynchronous commands are only recorded, not run.
    bool run_async = true;

    // Messages the units sent to the non-real-time thread (fSendMsgFromRT), in order, waiting for
    // run_rt_messages. Like the servers' queues, sending copies the message and never runs it, and
    // neither allocates nor takes a mutex (a spin flag guards the room reserved up front), so that
    // a check for allocations or locks on the audio thread sees only the units' own.
    std::vector<FifoMsg> rt_messages;
    static constexpr size_t rt_message_capacity = 1024;
    // When true, fSendMsgFromRT refuses, as a server whose queue is full does.
    std::atomic<bool> refuse_rt_messages { false };
    // Performs the waiting messages (also those they cause) on the calling thread, standing in
    // for the non-real-time thread; returns how many ran.
    size_t run_rt_messages();

    const CommandDef* command(const std::string& name) const;
    const UnitDef* unit_def(const std::string& name) const;

    // Calls a registered command with OSC-encoded arguments.
    void send_command(const std::string& name, const std::vector<char>& osc_args);

    // Builds a unit from its registered definition and runs its constructor. `inputs` gives the
    // value of every input (constant over the block until changed).
    std::unique_ptr<TestUnit> make_unit(const std::string& name, const std::vector<float>& inputs, int num_outputs,
                                        int block_size = 64, bool real_time = false);

private:
    friend class TestUnit;
    static int print(const char* fmt, ...);
    static bool define_unit(const char* name, size_t size, UnitCtorFunc ctor, UnitDtorFunc dtor, uint32 flags);
    static bool define_cmd(const char* name, PlugInCmdFunc func, void* user_data);
    // Buffer generators are only registered: the stand-in has no "/b_gen".
    static bool define_buf_gen(const char* name, BufGenFunc func);
    static void clear_outputs(Unit* unit, int n);
    static void* nrt_alloc(size_t size);
    static void nrt_free(void* block);
    static void* rt_alloc(World* world, size_t size);
    static void rt_free(World* world, void* block);
    static bool send_msg_from_rt(World* world, FifoMsg& msg);
    static int async_command(World* world, void* reply, const char* name, void* data, AsyncStageFn stage2,
                             AsyncStageFn stage3, AsyncStageFn stage4, AsyncFreeFn cleanup, int size, void* completion);

    // The process's one table, filled by every Host: the engine is the process's too, and its
    // printer may still print through the table after a test's Host is gone.
    static InterfaceTable& process_table();
    InterfaceTable& table_ = process_table();
    World world_ {};
    std::mutex print_mutex_;
    std::atomic_flag rt_messages_busy_ = ATOMIC_FLAG_INIT;
    void lock_rt_messages();
    std::string printed_;
};

// OSC argument lists as the server hands them to a command: a type tag string, then the
// arguments, big-endian and padded to four bytes.
class OscArgs {
public:
    OscArgs& i(int32_t value);
    OscArgs& f(float value);
    OscArgs& d(double value);
    OscArgs& s(const std::string& value);
    // The arguments of `more` after these.
    OscArgs& append(const OscArgs& more);
    std::vector<char> bytes() const;

private:
    std::string tags_ = ",";
    std::vector<char> data_;
};

} // namespace tenz_test
