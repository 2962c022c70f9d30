// The checker's parent side of one check: fork, wait with a deadline, word the verdict.
#include "checker/model_check.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A model could list thousands of faulty methods; the console gets a screenful at most.
constexpr int most_warnings = 32;

std::string fail(const std::string& reason) { return "fail TenzBackend: " + reason + "\n"; }

// For 11 this gives "signal 11, Segmentation fault"; the number stands alone when strsignal
// returns null.
std::string signal_name(int number) {
    const char* text = strsignal(number);
    return "signal " + std::to_string(number) + (text ? std::string(", ") + text : std::string());
}

} // namespace

// Checker's main thread; waits for the child, at most request.timeout_ms.
std::string check_in_child(const check_protocol::CheckRequest& request, int fd, int server_socket) {
    // receive_request can succeed with no descriptor attached and leave fd at -1. Answering that
    // with a fail line keeps the checker's loop running for the next request.
    if (fd < 0)
        return fail("the model checker got no file to check");
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(std::string("the model checker has no pipe for its child: ") + strerror(errno));
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        close(server_socket);
        run_child(request, fd, pipe_fds[1]);
    }
    // The parent must drop its copy of the write end. While that stays open the pipe never reports
    // its end, and a child that died silently would be noticed only at the deadline.
    close(pipe_fds[1]);
    if (child < 0) {
        close(pipe_fds[0]);
        return fail(std::string("the model checker could not fork: ") + strerror(errno));
    }

    std::string warnings;
    std::string verdict;
    int warning_count = 0;
    bool timed_out = false;
    check_protocol::LineReader reader(pipe_fds[0]);
    // One absolute time for the whole check: the same value goes into every next() call, so a
    // steady stream of warnings cannot extend it.
    const int64_t deadline = check_protocol::now_ms() + request.timeout_ms;
    std::string line;
    for (;;) {
        const check_protocol::LineReader::Result got = reader.next(line, deadline);
        if (got == check_protocol::LineReader::Result::Timeout) {
            timed_out = true;
            kill(child, SIGKILL);
            break;
        }
        if (got == check_protocol::LineReader::Result::End)
            break;
        // The count grows only on warn lines. The 33rd fails this test, matches neither verdict
        // form below and is dropped.
        if (line.rfind("warn ", 0) == 0 && warning_count++ < most_warnings)
            warnings += line + "\n";
        else if (line == "pass" || line.rfind("fail ", 0) == 0)
            verdict = line;
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    const std::string seconds_cpu = std::to_string(request.cpu_seconds);
    // Must come before the signal test, where the SIGKILL sent above would be reported as CPU time
    // used up.
    if (timed_out)
        return fail("the model checker stopped the file after "
                    + std::to_string(request.timeout_ms / 1000.0).substr(0, 4)
                    + " s (TENZ_CHECK_TIMEOUT_SECONDS): loading and testing it took too long");
    // How the child ended outranks what it wrote: a "pass" followed by death from a signal still
    // fails the file.
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        // SIGXCPU at the soft CPU limit; SIGKILL at the hard one, a second later.
        if (number == SIGXCPU || number == SIGKILL)
            return fail("the file used more than " + seconds_cpu
                        + " s of CPU time in the model checker (TENZ_CHECK_CPU_SECONDS)");
        return fail("the file crashed LibTorch in the model checker (" + signal_name(number) + ")");
    }
    if (verdict == "pass")
        return warnings + "pass\n";
    if (!verdict.empty())
        return verdict + "\n";
    // An exit status of 0 is not a pass either; without a verdict line the file is refused.
    return fail("the model checker's child ended with status " + std::to_string(WEXITSTATUS(status))
                + " and no verdict");
}
