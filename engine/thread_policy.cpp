#include "engine/thread_policy.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace tenz_engine {

namespace {
// A worker per core, but at least two, so that one slow model never holds up every unit; beyond
// 32 a server runs out of audio before it runs out of workers.
constexpr int min_workers = 2;
constexpr int max_workers = 32;
constexpr int max_intra_op = 64;
constexpr int max_heaps = 64;
// Measured here with conv_small and codec_large at 2048 on 15 cores shared with other work: 4
// threads were as fast as any count or within a tenth of it, while 8 and more now and then fell to
// a twentieth of one thread's speed (OpenMP's teams spin at their barriers while one of their
// threads waits for a core). Half the cores leaves room for the rest of the machine.
constexpr int max_offline_intra_op = 4;

bool read_count(const std::string& value, int low, int high, int& out) {
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || number < low || number > high)
        return false;
    out = static_cast<int>(number);
    return true;
}
} // namespace

ThreadPolicy ThreadPolicy::from_text(const char* text, int cores, std::string& problems) {
    ThreadPolicy policy;
    policy.workers = std::clamp(cores, min_workers, max_workers);
    policy.offline_intra_op_threads = std::clamp(cores / 2, 1, max_offline_intra_op);
    if (!text)
        return policy;
    std::stringstream words(text);
    std::string word;
    while (std::getline(words, word, ',')) {
        if (word.empty())
            continue;
        const size_t equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        bool ok = false;
        if (key == "intra_op") {
            ok = read_count(value, 1, max_intra_op, policy.intra_op_threads);
            if (ok)
                policy.offline_intra_op_threads = policy.intra_op_threads;
        } else if (key == "workers")
            ok = read_count(value, 1, max_workers, policy.workers);
        else if (key == "wait_ms")
            ok = read_count(value, 1, 10000, policy.wait_ms);
        else if (key == "fade_ms")
            ok = read_count(value, 0, 10000, policy.fade_ms);
        else if (key == "heaps")
            ok = read_count(value, 1, max_heaps, policy.heaps);
        else if (key == "heap" && (value == "keep" || value == "trim")) {
            policy.keep_heap = value == "keep";
            ok = true;
        }
        if (!ok)
            problems += (problems.empty() ? "" : ", ") + word;
    }
    return policy;
}

std::string ThreadPolicy::describe() const {
    std::ostringstream line;
    line << "TenzBackend: " << workers << (workers == 1 ? " worker" : " workers") << " below the audio thread, "
         << intra_op_threads << (intra_op_threads == 1 ? " intra-op thread" : " intra-op threads");
    if (offline_intra_op_threads != intra_op_threads)
        line << " in real time, " << offline_intra_op_threads << " offline";
    line << (keep_heap ? ", heap kept at its peak" : ", heap trimmed");
    if (heaps > 0)
        line << ", threads sharing " << heaps << (heaps == 1 ? " heap" : " heaps");
    if (wait_ms > 0)
        line << ", a late worker waited for up to " << wait_ms << " ms";
    if (fade_ms != ThreadPolicy().fade_ms)
        line << (fade_ms == 0 ? ", reloads switched at once"
                              : ", reloads crossfaded over " + std::to_string(fade_ms) + " ms");
    line << " (TENZ_THREAD_POLICY)\n";
    return line.str();
}

void apply_heap_policy(const ThreadPolicy& policy) {
    // glibc gives each new thread a heap of its own, up to eight per core, and each worker's heap
    // settles at its own peak with its own holes: a server's memory creeps with its number of
    // workers. Shared heaps keep less, but the workers then take turns at each heap's lock for
    // every tensor, so it is a choice, not the default.
    if (policy.heaps > 0)
        mallopt(M_ARENA_MAX, policy.heaps);
    if (!policy.keep_heap)
        return;
    // Fixed thresholds also stop glibc from adjusting them as blocks come and go: tensor memory
    // stays in the heap instead of being mapped and unmapped at every call.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

} // namespace tenz_engine
