// Sending requests and lines between the server and the model checker.
#include "checker/protocol.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace check_protocol {

bool send_request(int socket, const CheckRequest& request, int fd) {
    iovec data { const_cast<CheckRequest*>(&request), sizeof request };
    // Aligned because a cmsghdr is written into these bytes. CMSG_SPACE includes the trailing
    // padding, while cmsg_len below takes CMSG_LEN, which leaves it out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ssize_t sent;
    do
        sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof request);
}

bool receive_request(int socket, CheckRequest& request, int& fd) {
    fd = -1;
    iovec data { &request, sizeof request };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // A stream socket may deliver the struct in pieces; MSG_WAITALL keeps the call waiting for all
    // of it.
    ssize_t received;
    do
        received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    while (received < 0 && errno == EINTR);
    // Runs before the size and magic checks, so that a descriptor that came with a bad message is
    // known and can be closed below instead of leaking.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    // The end of the stream lands here too, with received at 0.
    if (received != static_cast<ssize_t>(sizeof request) || request.magic != request_magic) {
        if (fd >= 0)
            close(fd);
        fd = -1;
        return false;
    }
    return true;
}

bool send_text(int fd, const std::string& text) {
    size_t done = 0;
    // write may take only part of the text, so done marks where the next call resumes. An empty
    // text writes nothing and succeeds.
    while (done < text.size()) {
        const ssize_t sent = write(fd, text.data() + done, text.size() - done);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

int64_t now_ms() {
    // The monotonic clock does not jump when the system time is set, so deadlines keep their
    // length.
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

LineReader::Result LineReader::next(std::string& line, int64_t deadline_ms) {
    for (;;) {
        // The buffer is searched before the clock is read, so lines that arrived together are
        // handed out even past the deadline. With "warn a\npass\n" pending, the first call returns
        // "warn a" and leaves "pass\n" for the next.
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return Result::Line;
        }
        const int64_t left = deadline_ms - now_ms();
        if (left <= 0)
            return Result::Timeout;
        pollfd watched { fd, POLLIN, 0 };
        // The cap keeps the wait within poll's int. When poll returns 0 the loop works out the
        // time left again and only then reports a timeout.
        const int ready = poll(&watched, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Result::End;
        if (ready == 0)
            continue;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // Text still pending without its line end is not returned, so a half-written verdict does
        // not count as one.
        if (got <= 0)
            return Result::End;
        pending.append(chunk, static_cast<size_t>(got));
    }
}

std::string single_line(const std::string& text) {
    // Either character ends the line: "a\r\nb" gives "a", and a text that starts with a line end
    // gives an empty string.
    const size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

} // namespace check_protocol
