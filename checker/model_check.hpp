#pragma once
// The two halves of checking one model file in the checker program: the child that loads it
// (and may die doing so), and the parent that forks it, holds it to its limits and words the
// verdict. LibTorch stays in the .cpp files.
#include <string>

#include "checker/protocol.hpp"

// Forks a child that checks the bytes in `fd` and returns the reply for the server:
// "warn ..." lines, then "pass" or "fail <reason>", each ending in a line end. Checker's main
// thread; waits for the child, at most the request's timeout.
std::string check_in_child(const check_protocol::CheckRequest& request, int fd, int server_socket);

// In the forked child: applies the limits, loads the bytes, lists and test-calls the methods as
// the server will, writes its lines to `out` and ends the process. Never returns.
[[noreturn]] void run_child(const check_protocol::CheckRequest& request, int fd, int out);

// Loads a model made in memory and calls it, so that LibTorch is warm and the children start from
// a process that has loaded a model before, as the server has. Checker's main thread.
void load_harmless_model();
