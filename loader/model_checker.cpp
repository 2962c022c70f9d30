// Starting the model checker and exchanging one file and its verdict with it.
#include "loader/model_checker.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// LibTorch's start-up in a fresh process takes about half a second; a loaded machine may take
// many times that.
constexpr int64_t start_timeout_ms = 60000;
// Beyond the child's own timeout, for the checker to kill it and answer.
constexpr int64_t answer_grace_ms = 15000;

std::string status_text(int status) {
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

} // namespace

ModelChecker::ModelChecker(std::string program_, Limits limits_) : program(std::move(program_)), limits(limits_) { }

ModelChecker::~ModelChecker() {
    std::lock_guard<std::mutex> lock(mutex);
    stop();
}

void ModelChecker::start() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string error;
    if (child < 0)
        spawn(error);
}

pid_t ModelChecker::pid() {
    std::lock_guard<std::mutex> lock(mutex);
    return child;
}

// Holds `mutex`. The checker gets /dev/null for input and output, the server's standard error
// for a failure of its own start-up, its end of the socket as descriptor 3, and nothing else.
bool ModelChecker::spawn(std::string& error) {
    if (access(program.c_str(), X_OK) != 0) {
        error = "TenzBackend: the model checker " + program + " is missing (" + strerror(errno) + ")";
        return false;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("TenzBackend: no socket for the model checker: ") + strerror(errno);
        return false;
    }
    // dup2 onto the same number would keep close-on-exec set; keep the checker's end clear of 3.
    if (ends[1] <= check_protocol::checker_socket_fd) {
        const int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, check_protocol::checker_socket_fd + 1);
        close(ends[1]);
        ends[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], check_protocol::checker_socket_fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, check_protocol::checker_socket_fd + 1);
    // The server's threads may block signals or catch them; the checker starts with defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = { const_cast<char*>(program.c_str()), nullptr };
    pid_t started = -1;
    const int failed = posix_spawn(&started, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(ends[1]);
    if (failed != 0) {
        close(ends[0]);
        error = "TenzBackend: the model checker " + program + " could not start (" + strerror(failed) + ")";
        return false;
    }
    child = started;
    socket = ends[0];
    ready = false;
    reader = std::make_unique<check_protocol::LineReader>(socket);
    return true;
}

// Holds `mutex`; waits for the checker's first line.
bool ModelChecker::await_ready(std::string& error) {
    std::string line;
    const check_protocol::LineReader::Result got = reader->next(line, check_protocol::now_ms() + start_timeout_ms);
    if (got == check_protocol::LineReader::Result::Line && line == "ready") {
        ready = true;
        return true;
    }
    if (got == check_protocol::LineReader::Result::Timeout) {
        error = "TenzBackend: the model checker " + program + " did not start within "
            + std::to_string(start_timeout_ms / 1000) + " s";
        return false;
    }
    close(socket);
    socket = -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    child = -1;
    error = "TenzBackend: the model checker " + program + " could not start (it " + status_text(status) + ")";
    return false;
}

// Holds `mutex`; waits for the verdict, at most the child's timeout and a grace period.
ModelChecker::Exchange ModelChecker::exchange(int fd, uint64_t size, Verdict& verdict) {
    check_protocol::CheckRequest request;
    request.memory_mb = limits.memory_mb;
    request.cpu_seconds = limits.cpu_seconds;
    request.timeout_ms = limits.timeout_ms;
    request.size = size;
    if (!check_protocol::send_request(socket, request, fd))
        return Exchange::Lost;
    const int64_t deadline = check_protocol::now_ms() + limits.timeout_ms + answer_grace_ms;
    verdict = Verdict {};
    std::string line;
    while (reader->next(line, deadline) == check_protocol::LineReader::Result::Line) {
        if (line.rfind("warn ", 0) == 0) {
            verdict.warnings.push_back(line.substr(5));
        } else if (line == "pass") {
            verdict.passed = true;
            return Exchange::Done;
        } else if (line.rfind("fail ", 0) == 0) {
            verdict.reason = line.substr(5);
            return Exchange::Done;
        }
    }
    return Exchange::Lost;
}

// Holds `mutex`. Closing the socket ends an idle checker; the kill ends a busy or hung one, and
// its child follows it (it dies with its parent).
void ModelChecker::stop() {
    if (socket >= 0)
        close(socket);
    socket = -1;
    ready = false;
    reader.reset();
    if (child > 0) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    child = -1;
}

// Holds `mutex`. A missing or broken checker is said once; later refusals go without a reason.
std::string ModelChecker::unavailable(const std::string& error) {
    if (said_unavailable)
        return "";
    said_unavailable = true;
    return error + "; model files are not loaded unchecked (TENZ_TRUST_MODELS=1 loads them without the check)";
}

ModelChecker::Verdict ModelChecker::check(int fd, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    Verdict verdict;
    std::string error;
    // A checker that died since the last file (killed, out of memory) is restarted once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ready) {
            if ((child < 0 && !spawn(error)) || !await_ready(error)) {
                stop();
                verdict.reason = unavailable(error);
                return verdict;
            }
        }
        if (exchange(fd, size, verdict) == Exchange::Done) {
            said_unavailable = false;
            return verdict;
        }
        stop();
    }
    verdict = Verdict {};
    verdict.reason = "TenzBackend: the model checker " + program + " stopped answering";
    return verdict;
}
