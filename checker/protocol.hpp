#pragma once
// What the server and the model checker say to each other over their socket (a stream socket
// pair; the checker has its end as descriptor 3). Plain POSIX: no LibTorch, no server headers, so
// both the checker program and the plug-in use it.
//
//   checker -> server  "ready\n" once LibTorch is up and a harmless model has been loaded;
//   server -> checker  a CheckRequest with the file's bytes in a sealed memfd (SCM_RIGHTS);
//   checker -> server  zero or more "warn <line>\n", then "pass\n" or "fail <reason>\n".
//
// Threads: whichever single thread owns the socket (the server's non-real-time thread, the
// checker's main thread). The calls block on the socket.
#include <cstdint>
#include <string>

namespace check_protocol {

constexpr int checker_socket_fd = 3;
constexpr uint32_t request_magic = 0x546e7a31; // "Tnz1"

struct CheckRequest {
    uint32_t magic = request_magic;
    // Limits of the child that loads the file: address space, CPU time, wall-clock time.
    uint32_t memory_mb = 0;
    uint32_t cpu_seconds = 0;
    uint32_t timeout_ms = 0;
    uint64_t size = 0;
};

// Sends the request with `fd` attached. False when the other end has gone (no SIGPIPE).
bool send_request(int socket, const CheckRequest& request, int fd);
// Receives one request and the descriptor that came with it (-1 when none did). False at the end
// of the stream or on a malformed message.
bool receive_request(int socket, CheckRequest& request, int& fd);
// Writes the whole text to a socket or pipe. False when the other end has gone; the checker,
// the only writer, ignores SIGPIPE.
bool send_text(int fd, const std::string& text);

// Reads lines from a descriptor into an internal buffer, waiting at most until a deadline.
class LineReader {
public:
    explicit LineReader(int fd_) : fd(fd_) { }
    enum class Result { Line, End, Timeout };
    // The next line without its line end. `deadline_ms` is on CLOCK_MONOTONIC (see now_ms).
    Result next(std::string& line, int64_t deadline_ms);

private:
    int fd;
    std::string pending;
};

int64_t now_ms();

// Lines never carry a line end of their own: anything after the first one is dropped.
std::string single_line(const std::string& text);

} // namespace check_protocol
