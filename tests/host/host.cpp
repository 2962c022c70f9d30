/*
 * Fills an InterfaceTable and a World so that a plug-in's registration, commands and units run
 * inside a test process. Registration records definitions in the current Host; send_command and
 * make_unit later find them by name and call the recorded functions. The table's callbacks are
 * static and reach the Host through current_host, so one must exist whenever they use its pools,
 * lists or messages. Messages from units wait until the test calls run_rt_messages, while
 * asynchronous commands run inside the call that issues them.
 */
#include "tests/host/host.hpp"

#include "console/console.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "plugin/registration.hpp"

// The audio-thread checker, when a test links it: the stand-in's own functions (its allocator
// locks and grows a set, its print builds strings) stand for the server's and are not counted.
extern "C" {
// Weak, so the program links without the checker; the address is then null, which is why
// ServerCall tests it before calling.
__attribute__((weak)) void tenz_rt_check_pause();
__attribute__((weak)) void tenz_rt_check_resume();
}

namespace {
// Keeps the checker paused until the end of the enclosing scope, early returns included.
struct ServerCall {
    ServerCall() {
        if (tenz_rt_check_pause)
            tenz_rt_check_pause();
    }
    ~ServerCall() {
        if (tenz_rt_check_resume)
            tenz_rt_check_resume();
    }
};
} // namespace

namespace tenz_test {

namespace {
Host* current_host = nullptr;

// Most significant byte first, whatever the machine's byte order: 258 is appended as 00 00 01 02.
void append_be32(std::vector<char>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void append_padded(std::vector<char>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    // One to four zero bytes, never none, so the text is always terminated: "abc" gets one, "abcd"
    // gets four.
    size_t pad = 4 - (text.size() % 4);
    out.insert(out.end(), pad, '\0');
}
} // namespace

void* Pool::alloc(size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero is not counted down further, so refusal lasts until fail_after is called again. After
    // fail_after(2), two requests succeed and the third returns null.
    if (fail_after_ == 0)
        return nullptr;
    if (fail_after_ > 0)
        --fail_after_;
    // malloc(0) may return null, which the caller would take for a refusal.
    void* block = std::malloc(size ? size : 1);
    live_.insert(block);
    ++allocs_;
    return block;
}

void Pool::free(void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frees_;
    // Only a block still in live_ reaches std::free, so a double free is counted instead of
    // corrupting the heap.
    if (live_.erase(block) == 0) {
        ++bad_frees_;
        return;
    }
    std::free(block);
}

Host::Host() {
    if (current_host)
        throw std::logic_error("only one tenz_test::Host at a time");
    // Set before register_plugin, whose calls to define_unit and define_cmd store through this
    // pointer.
    current_host = this;
    table_.fPrint = &Host::print;
    table_.fDefineUnit = &Host::define_unit;
    table_.fDefinePlugInCmd = &Host::define_cmd;
    table_.fDefineBufGen = &Host::define_buf_gen;
    table_.fClearUnitOutputs = &Host::clear_outputs;
    table_.fNRTAlloc = &Host::nrt_alloc;
    table_.fNRTFree = &Host::nrt_free;
    table_.fRTAlloc = &Host::rt_alloc;
    table_.fRTFree = &Host::rt_free;
    table_.fDoAsynchronousCommand = &Host::async_command;
    table_.fSendMsgFromRT = &Host::send_msg_from_rt;
    rt_messages.reserve(rt_message_capacity);
    world_.ft = &table_;
    world_.mSampleRate = 48000.0;
    world_.mBufLength = 64;
    world_.mRealTime = false;
    register_plugin(&table_);
    // The engine says its thread policy once per process, at the first registration; tests compare
    // what the units and commands print.
    printed_.clear();
}

Host::~Host() { current_host = nullptr; }

InterfaceTable& Host::process_table() {
    // Never destroyed: threads of the engine may print through it while the process ends.
    static InterfaceTable* const table = new InterfaceTable {};
    return *table;
}

Host* Host::current() { return current_host; }

std::string Host::take_printed() {
    // What the units and commands posted to the console reaches the server's print function when
    // the queue is emptied: here, as a test reads it, not whenever the printer next looks.
    tenz_console::console().drain();
    // Locked only after the drain: the drained text comes back through print, which takes this
    // same mutex.
    std::lock_guard<std::mutex> lock(print_mutex_);
    std::string out;
    out.swap(printed_);
    return out;
}

// The first match wins. The pointer is into the vector, so a later registration can invalidate it.
const CommandDef* Host::command(const std::string& name) const {
    for (const auto& c : commands)
        if (c.name == name)
            return &c;
    return nullptr;
}

const UnitDef* Host::unit_def(const std::string& name) const {
    for (const auto& u : units)
        if (u.name == name)
            return &u;
    return nullptr;
}

void Host::send_command(const std::string& name, const std::vector<char>& osc_args) {
    const CommandDef* def = command(name);
    if (!def)
        throw std::runtime_error("no command " + name);
    sc_msg_iter args(static_cast<int>(osc_args.size()), osc_args.data());
    def->func(&world_, def->user_data, &args, nullptr);
}

std::unique_ptr<TestUnit> Host::make_unit(const std::string& name, const std::vector<float>& inputs, int num_outputs,
                                          int block_size, bool real_time) {
    const UnitDef* def = unit_def(name);
    if (!def)
        throw std::runtime_error("no unit " + name);
    // The World is shared: these two values also hold for units built earlier and for later
    // commands, until the next make_unit.
    world_.mRealTime = real_time;
    world_.mBufLength = block_size;
    auto tu = std::unique_ptr<TestUnit>(new TestUnit());
    tu->def_ = def;
    tu->block_ = block_size;
    tu->rate_ = std::make_unique<Rate>();
    *tu->rate_ = Rate {};
    tu->rate_->mSampleRate = world_.mSampleRate;
    tu->rate_->mSampleDur = 1.0 / world_.mSampleRate;
    // With 64 samples at 48000 Hz, a block lasts about 1.33 ms, there are 750 blocks per second,
    // and the slope factor is 0.015625.
    tu->rate_->mBufLength = block_size;
    tu->rate_->mBufDuration = block_size / world_.mSampleRate;
    tu->rate_->mBufRate = world_.mSampleRate / block_size;
    tu->rate_->mSlopeFactor = 1.0 / block_size;
    for (float v : inputs)
        tu->inputs_.emplace_back(block_size, v);
    for (int i = 0; i < num_outputs; ++i)
        tu->outputs_.emplace_back(block_size, 12345.0f); // not zero: shows whether the unit wrote it
    for (auto& in : tu->inputs_)
        tu->in_ptrs_.push_back(in.data());
    // Every input is audio rate, as our language classes build them, unless a test says otherwise.
    tu->wires_.resize(tu->inputs_.size());
    for (size_t i = 0; i < tu->wires_.size(); ++i) {
        tu->wires_[i] = Wire {};
        tu->wires_[i].mCalcRate = calc_FullRate;
        tu->wires_[i].mBuffer = tu->inputs_[i].data();
        // Points into wires_, which already has its final size; growing it later would leave these
        // pointers dangling.
        tu->wire_ptrs_.push_back(&tu->wires_[i]);
    }
    for (auto& out : tu->outputs_)
        tu->out_ptrs_.push_back(out.data());
    // The registered size covers the unit's own struct, not just Unit. The memory starts zeroed
    // and no C++ constructor runs on it.
    tu->unit_ = static_cast<Unit*>(std::calloc(1, def->alloc_size));
    Unit* u = tu->unit_;
    u->mWorld = &world_;
    u->mNumInputs = static_cast<uint32>(inputs.size());
    u->mNumOutputs = static_cast<uint32>(num_outputs);
    u->mCalcRate = calc_FullRate;
    u->mRate = tu->rate_.get();
    u->mInBuf = tu->in_ptrs_.data();
    u->mInput = tu->wire_ptrs_.data();
    u->mOutBuf = tu->out_ptrs_.data();
    u->mBufLength = block_size;
    // Comes last because the constructor entry may read any field set above. It also has to set
    // mCalcFunc, which run() calls.
    def->ctor(u);
    return tu;
}

// The destructor entry needs the unit's memory, so it runs before the free. def_ and mWorld point
// into the Host, which must therefore outlive the unit.
TestUnit::~TestUnit() {
    destroy();
    std::free(unit_);
}

void TestUnit::set_input(int index, float value) {
    for (auto& s : inputs_[index])
        s = value;
}

void TestUnit::set_input_rate(int index, int rate) { wires_[index].mCalcRate = rate; }

void TestUnit::run() { unit_->mCalcFunc(unit_, block_); }

void TestUnit::destroy() {
    if (destroyed_)
        return;
    destroyed_ = true;
    if (def_ && def_->dtor)
        def_->dtor(unit_);
}

int Host::print(const char* fmt, ...) {
    ServerCall server;
    char stack_buf[1024];
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The first vsnprintf uses up args; a second pass needs its own copy.
    va_copy(copy, args);
    int len = std::vsnprintf(stack_buf, sizeof stack_buf, fmt, args);
    va_end(args);
    std::string text;
    // vsnprintf returns the full length without the terminator, so 1023 characters still fit here
    // and 1024 take the second pass.
    if (len >= 0 && static_cast<size_t>(len) < sizeof stack_buf) {
        text.assign(stack_buf, len);
    } else if (len >= 0) {
        // One extra character for the terminator, cut off again afterwards.
        text.resize(len + 1);
        std::vsnprintf(text.data(), text.size(), fmt, copy);
        text.resize(len);
    }
    va_end(copy);
    // Where the engine placed its workers is said once per process, whenever the first real-time
    // unit shows the audio thread: like the thread policy, no test's unit or command makes it.
    if (text.rfind("TenzBackend: workers at ", 0) == 0
        || text.rfind("TenzBackend: workers could not be given ", 0) == 0)
        return len;
    // With no Host the text is dropped, but its length is still returned.
    if (current_host) {
        std::lock_guard<std::mutex> lock(current_host->print_mutex_);
        current_host->printed_ += text;
    }
    return len;
}

bool Host::define_unit(const char* name, size_t size, UnitCtorFunc ctor, UnitDtorFunc dtor, uint32 flags) {
    current_host->units.push_back({ name, size, ctor, dtor, flags });
    return true;
}

bool Host::define_cmd(const char* name, PlugInCmdFunc func, void* user_data) {
    current_host->commands.push_back({ name, func, user_data });
    return true;
}

bool Host::define_buf_gen(const char*, BufGenFunc) { return true; }

void Host::clear_outputs(Unit* unit, int n) {
    ServerCall server;
    for (uint32 i = 0; i < unit->mNumOutputs; ++i)
        std::memset(unit->mOutBuf[i], 0, sizeof(float) * n);
}

// Counted by the checker: the servers' non-real-time allocator is malloc itself, which has no
// place on the real-time thread.
void* Host::nrt_alloc(size_t size) { return current_host->nrt_pool.alloc(size); }
void Host::nrt_free(void* block) { current_host->nrt_pool.free(block); }
void* Host::rt_alloc(World*, size_t size) {
    ServerCall server;
    return current_host->rt_pool.alloc(size);
}
void Host::rt_free(World*, void* block) {
    ServerCall server;
    current_host->rt_pool.free(block);
}

// Spins until the flag was found clear. There is no matching unlock method: each caller clears the
// flag itself, with release order to pair with this acquire.
void Host::lock_rt_messages() {
    while (rt_messages_busy_.test_and_set(std::memory_order_acquire)) {
    }
}

bool Host::send_msg_from_rt(World*, FifoMsg& msg) {
    Host* host = current_host;
    if (host->refuse_rt_messages.load())
        return false;
    host->lock_rt_messages();
    const bool room = host->rt_messages.size() < rt_message_capacity;
    if (room)
        host->rt_messages.push_back(msg);
    host->rt_messages_busy_.clear(std::memory_order_release);
    return room;
}

size_t Host::run_rt_messages() {
    size_t ran = 0;
    for (;;) {
        // Each message is copied out under the flag and performed after it is cleared; a perform
        // function that sends another message would otherwise spin forever. The loop then picks up
        // that new message too.
        FifoMsg msg;
        lock_rt_messages();
        const bool any = !rt_messages.empty();
        if (any) {
            msg = rt_messages.front();
            rt_messages.erase(rt_messages.begin());
        }
        rt_messages_busy_.clear(std::memory_order_release);
        if (!any)
            return ran;
        if (msg.mPerformFunc)
            msg.mPerformFunc(&msg);
        if (msg.mFreeFunc)
            msg.mFreeFunc(&msg);
        ++ran;
    }
}

int Host::async_command(World* world, void* /*reply*/, const char* name, void* data, AsyncStageFn stage2,
                        AsyncStageFn stage3, AsyncStageFn stage4, AsyncFreeFn cleanup, int size, void* completion) {
    // Lives until the return, so the stages run below are not counted by the checker either.
    ServerCall server;
    Host* host = current_host;
    // Recorded even when run_async is false. A std::string cannot be built from a null name, hence
    // the substitute.
    host->async_calls.push_back({ name ? name : "<null>", data, stage2, stage3, stage4, cleanup, size, completion });
    if (!host->run_async)
        return 0;
    // A missing stage counts as success. False from stage 2 skips stages 3 and 4, false from stage
    // 3 skips stage 4, and cleanup runs in every case.
    bool go_on = stage2 ? stage2(world, data) : true;
    if (go_on && stage3)
        go_on = stage3(world, data);
    if (go_on && stage4)
        stage4(world, data);
    if (cleanup)
        cleanup(world, data);
    return 0;
}

OscArgs& OscArgs::i(int32_t value) {
    tags_ += 'i';
    append_be32(data_, static_cast<uint32_t>(value));
    return *this;
}

OscArgs& OscArgs::f(float value) {
    tags_ += 'f';
    uint32_t bits;
    // Copies the bit pattern, not the converted value: 1.0f is appended as 3f 80 00 00.
    std::memcpy(&bits, &value, 4);
    append_be32(data_, bits);
    return *this;
}

OscArgs& OscArgs::d(double value) {
    tags_ += 'd';
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // High word first, which keeps all eight bytes big-endian.
    append_be32(data_, static_cast<uint32_t>(bits >> 32));
    append_be32(data_, static_cast<uint32_t>(bits));
    return *this;
}

OscArgs& OscArgs::s(const std::string& value) {
    tags_ += 's';
    append_padded(data_, value);
    return *this;
}

OscArgs& OscArgs::append(const OscArgs& more) {
    // Drops the other list's leading comma: ",i" and ",fs" become ",ifs".
    tags_ += more.tags_.substr(1);
    data_.insert(data_.end(), more.data_.begin(), more.data_.end());
    return *this;
}

std::vector<char> OscArgs::bytes() const {
    std::vector<char> out;
    // The tags go first, padded like any string: ",if" takes four bytes, and an empty list is a
    // comma and three zeros.
    append_padded(out, tags_);
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
}

} // namespace tenz_test
