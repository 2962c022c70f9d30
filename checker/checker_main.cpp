// The model checker: started by the plug-in with its socket as descriptor 3, it waits for files
// to check and forks one child for each, so that LibTorch's own start-up is paid once per server
// and a file that crashes LibTorch ends only the child.
#include "checker/model_check.hpp"
#include "checker/protocol.hpp"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <dirent.h>
#include <vector>

namespace {

// Descriptors beyond the standard three and the socket have no business here: a child holding a
// copy of one of the server's could keep a file or port open after the server closed it.
void close_other_descriptors() {
    std::vector<int> open_fds;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(folder)) {
            const int fd = atoi(entry->d_name);
            if (fd > check_protocol::checker_socket_fd && fd != dirfd(folder))
                open_fds.push_back(fd);
        }
        closedir(folder);
    }
    for (int fd : open_fds)
        close(fd);
}

} // namespace

int main() {
    const int server = check_protocol::checker_socket_fd;
    close_other_descriptors();
    std::signal(SIGPIPE, SIG_IGN);

    load_harmless_model();
    if (!check_protocol::send_text(server, "ready\n"))
        return 1;

    // One request at a time, until the server closes its end (it quit, or gave up on us).
    check_protocol::CheckRequest request;
    int fd = -1;
    while (check_protocol::receive_request(server, request, fd)) {
        const std::string reply = check_in_child(request, fd, server);
        if (fd >= 0)
            close(fd);
        if (!check_protocol::send_text(server, reply))
            return 1;
    }
    return 0;
}
