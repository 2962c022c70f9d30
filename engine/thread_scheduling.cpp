#include "engine/thread_scheduling.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tenz_engine {

bool Scheduling::real_time() const { return policy == SCHED_FIFO || policy == SCHED_RR; }

bool Scheduling::runs_before(const Scheduling& other) const {
    if (real_time() != other.real_time())
        return real_time();
    if (real_time())
        return priority > other.priority;
    return nice < other.nice;
}

bool Scheduling::operator==(const Scheduling& other) const {
    if (real_time() != other.real_time())
        return false;
    return real_time() ? policy == other.policy && priority == other.priority : nice == other.nice;
}

std::string Scheduling::describe() const {
    if (real_time())
        return "real-time priority " + std::to_string(priority) + (policy == SCHED_RR ? " (RR)" : " (FIFO)");
    return "ordinary priority, nice " + std::to_string(nice);
}

int this_thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

bool read_scheduling(int tid, Scheduling& out) {
    const int policy = sched_getscheduler(tid);
    sched_param param {};
    if (policy < 0 || sched_getparam(tid, &param) != 0)
        return false;
    // Linux keeps a nice value per thread; -1 is a valid one, so errno tells a failure apart.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0)
        return false;
    out.policy = policy & ~SCHED_RESET_ON_FORK;
    out.priority = param.sched_priority;
    out.nice = nice;
    return true;
}

bool apply_scheduling(int tid, const Scheduling& scheduling) {
    sched_param param {};
    param.sched_priority = scheduling.real_time() ? scheduling.priority : 0;
    bool ok = sched_setscheduler(tid, scheduling.real_time() ? scheduling.policy : SCHED_OTHER, &param) == 0;
    if (!scheduling.real_time())
        ok &= setpriority(PRIO_PROCESS, static_cast<id_t>(tid), scheduling.nice) == 0;
    return ok;
}

Scheduling worker_scheduling_below(const Scheduling& audio) {
    Scheduling worker;
    worker.policy = SCHED_OTHER;
    if (audio.real_time()) {
        // One step below a real-time audio thread never preempts it, yet keeps ahead of everything
        // else on a loaded machine. Below priority 1 there is only the ordinary class.
        if (audio.priority > 1) {
            worker.policy = SCHED_FIFO;
            worker.priority = audio.priority - 1;
        } else {
            worker.nice = ordinary_scheduling().nice;
        }
        return worker;
    }
    worker.nice = std::min(19, audio.nice + worker_nice_step);
    return worker;
}

Scheduling ordinary_scheduling() {
    Scheduling ordinary;
    ordinary.policy = SCHED_OTHER;
    // The process's own nice value (its main thread's): what "ordinary" means for this server.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    ordinary.nice = errno == 0 ? nice : 0;
    return ordinary;
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void start_background_thread(const char* name) {
    name_this_thread(name);
    Scheduling background = ordinary_scheduling();
    background.nice = std::min(19, background.nice + background_nice);
    apply_scheduling(0, background);
}

} // namespace tenz_engine
