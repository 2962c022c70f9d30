#include "plugin/registration.hpp"

#include "backend/math_library.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>

#include "backend/backend.hpp"
#include "backend/intra_op_threads.hpp"
#include "commands/commands.hpp"
#include "console/console.hpp"
#include "engine/engine.hpp"
#include "loader/checked_load.hpp"
#include "server_table/interface_table.hpp"
#include "registry/model_desc.hpp"
#include "units/setting_units.hpp"
#include "units/tenz_ugen.hpp"

namespace {
// The server's print function, for the console's lines printed at once (non-real-time threads, an
// offline render's thread), as server plug-ins print.
void print_now(const char* text) { ft->fPrint("%s", text); }

#ifdef SUPERNOVA
// supernova's print function feeds its own logging, which the server takes down at /quit while the
// console's printer may still hold a line (a worker late in the last buffers): printing it then
// crashed the server now and then, on a loaded machine. The console is supernova's standard output,
// which outlives all that: the queue's lines go there directly, each text in one write, as it came.
// The console's printer thread (and the exit handler's last flush).
void print_queued(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, text, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        left -= static_cast<size_t>(written);
    }
}
#else
// The console's printer hands the queue's texts to the server's own print function (which an
// embedding program may have replaced), from its own thread.
void print_queued(const char* text) { ft->fPrint("%s", text); }
#endif

// The thread policy is the process's: LibTorch's intra-op threads must be set before any model
// loads, the heap settings before inference starts, and the workers exist before any unit needs
// one. Once per process; a second registration (a test host) finds it all in place.
void start_engine() {
    tenz_engine::Engine& engine = tenz_engine::engine();
    if (engine.started())
        return;
    tenz_console::Console& console = tenz_console::console();
    tenz_console::Console::Sinks sinks = tenz_console::Console::standard_sinks();
    sinks.post_now = &print_now;
    sinks.post_queued = &print_queued;
    console.set_sinks(sinks);
    std::string problems;
    // The CPUs the server may run on (a taskset mask, a container's share), not all the machine has:
    // more workers than that only take turns.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
        ? static_cast<unsigned>(CPU_COUNT(&allowed))
        : std::thread::hardware_concurrency();
    const tenz_engine::ThreadPolicy policy = tenz_engine::ThreadPolicy::from_text(
        std::getenv("TENZ_THREAD_POLICY"), cores > 0 ? static_cast<int>(cores) : 2, problems);
    if (!problems.empty())
        console.printf(tenz_console::Stream::post, "TenzBackend: TENZ_THREAD_POLICY: ignoring %s\n", problems.c_str());
    use_malloc_for_tensors();
    tenz_engine::apply_heap_policy(policy);
    // The process's count until the first model load tells whether this server renders offline;
    // each worker then sets its own (OpenMP counts per thread).
    set_intra_op_threads(policy.intra_op_threads);
    engine.set_worker_setup(&set_up_worker_intra_op_threads);
    // Before any model is loaded: voices are released and spares made there.
    start_voice_upkeep();
    if (engine.start(policy))
        console.print(tenz_console::Stream::post, policy.describe());
}
} // namespace

void register_plugin(InterfaceTable* table) {
    ft = table;
    start_engine();
    // The checker's LibTorch start-up runs while the server boots, not in the first load.
    configure_model_checks(check_settings_from_environment());
    // The results are not examined: a server that refuses a name has already said so itself.
    ft->fDefinePlugInCmd("/tenz_load", LoadCmd, nullptr);
    ft->fDefinePlugInCmd("/tenz_query", QueryCmd, nullptr);
    ft->fDefinePlugInCmd("/tenz_set", SetCmd, nullptr);
    ft->fDefinePlugInCmd("/tenz_free", FreeCmd, nullptr);
    ft->fDefinePlugInCmd("/tenz_process", ProcessCmd, nullptr);
    ft->fDefineBufGen("tenz_process", ProcessBufGen);
    // Units: sizeof the class, placement-new constructor, a destructor entry only where one is
    // needed (TenzUGen hands its job back to its worker; TenzSet hands on a waiting write,
    // TenzGet stops reading), flags 0.
    registerUnit<TenzUGen>(table, "TenzUGen");
    registerUnit<TenzSet>(table, "TenzSet");
    registerUnit<TenzGet>(table, "TenzGet");
    static std::once_flag math_library_shown;
    std::call_once(math_library_shown,
                   [] { tenz_console::console().print(tenz_console::Stream::out, math_library_line()); });
}
