#pragma once
// The server's side of the model checker: starts the checker program (posix_spawn, never a fork
// of the server), hands it a file's bytes and reads its verdict. No LibTorch, no server headers.
//
// Threads: the plug-in's load (start) and then the server's non-real-time thread (check); the
// calls take `mutex`, which only these threads ever hold. Never the audio thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "checker/protocol.hpp"

class ModelChecker {
public:
    struct Limits {
        uint32_t memory_mb = 4096;
        uint32_t cpu_seconds = 5;
        uint32_t timeout_ms = 20000;
    };
    struct Verdict {
        bool passed = false;
        // One line for standard error when the file was refused; empty when it was said before.
        std::string reason;
        // One line each, "TenzBackend: warning: ...", for a file that passed.
        std::vector<std::string> warnings;
    };

    ModelChecker(std::string program, Limits limits);
    // Closes the socket (the checker then ends by itself) and reaps the process.
    ~ModelChecker();
    ModelChecker(const ModelChecker&) = delete;
    ModelChecker& operator=(const ModelChecker&) = delete;

    // Starts the checker unless it runs already, without waiting for it to be ready.
    void start();
    // Has the checker load and test-call the `size` bytes of a model file in the sealed memfd
    // `fd`, in a child process. Restarts a checker that has died. Waits at most the timeout
    // (plus the checker's start-up).
    Verdict check(int fd, uint64_t size);
    // The checker's process id, or -1. For tests.
    pid_t pid();

private:
    enum class Exchange { Done, Lost };

    bool spawn(std::string& error);
    bool await_ready(std::string& error);
    Exchange exchange(int fd, uint64_t size, Verdict& verdict);
    void stop();
    std::string unavailable(const std::string& error);

    const std::string program;
    const Limits limits;
    std::mutex mutex;
    pid_t child = -1;
    int socket = -1;
    bool ready = false;
    bool said_unavailable = false;
    std::unique_ptr<check_protocol::LineReader> reader;
};
