// The checker's child: the only process that reads an untrusted file with LibTorch before the
// server does. It loads and uses the model exactly as the server's backend will.
#include <ATen/Parallel.h>
#include <torch/script.h>

#include "backend/backend.hpp"
#include "backend/exception_text.hpp"
#include "backend/first_line.hpp"
#include "checker/model_check.hpp"

#include <csignal>
#include <fcntl.h>
#include <new>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

bool read_all(int fd, std::string& bytes, uint64_t size) {
    bytes.resize(size);
    uint64_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, &bytes[done], size - done, static_cast<off_t>(done));
        if (got <= 0)
            return false;
        done += static_cast<uint64_t>(got);
    }
    return true;
}

void limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit value { soft, hard };
    setrlimit(resource, &value);
}

bool is_memory_failure(const std::string& text) {
    return text.find("not enough memory") != std::string::npos || text.find("can't allocate memory") != std::string::npos
        || text.find("bad_alloc") != std::string::npos;
}

} // namespace

[[noreturn]] void run_child(const check_protocol::CheckRequest& request, int fd, int out) {
    // The child must not outlive a checker that was killed while waiting for it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int quiet = open("/dev/null", O_RDWR);
    if (quiet >= 0) {
        dup2(quiet, 1);
        dup2(quiet, 2);
    }
    const std::string memory_text = std::to_string(request.memory_mb) + " MB";
    std::string lines;
    try {
        // LibTorch creates its thread pools at the first set_num_threads; under an address-space
        // limit that creation can hang, so the pools come first and the limit after them.
        at::set_num_threads(1);
        Backend backend;
        limit(RLIMIT_CPU, request.cpu_seconds, request.cpu_seconds + 1);
        const rlim_t memory = static_cast<rlim_t>(request.memory_mb) << 20;
        limit(RLIMIT_AS, memory, memory);

        std::string bytes;
        if (!read_all(fd, bytes, request.size))
            throw std::string("the model checker could not read the file's bytes");
        backend.load_bytes_or_throw(bytes, "");
        // What the registry reads after a load, in its order: a file that fails here fails there.
        for (const std::string& name : backend.list_methods())
            backend.method_params(name);
        backend.largest_ratio();
        backend.list_attributes();
        for (const std::string& warning : backend.test_methods()) {
            // A test call that hit the memory limit would ask the server for that memory at every
            // buffer: that refuses the file, where other faults of a method only warn.
            if (is_memory_failure(warning))
                throw std::bad_alloc();
            lines += "warn " + reason_line(warning) + "\n";
        }
        lines += "pass\n";
    } catch (const std::bad_alloc&) {
        lines = "fail TenzBackend: the file needs more than " + memory_text
            + " of memory in the model checker (TENZ_CHECK_MEMORY_MB)\n";
    } catch (...) {
        const std::string text = exception_text(std::current_exception());
        if (is_memory_failure(text))
            lines = "fail TenzBackend: the file needs more than " + memory_text
                + " of memory in the model checker (TENZ_CHECK_MEMORY_MB)\n";
        else
            lines = "fail " + reason_line(text) + "\n";
    }
    check_protocol::send_text(out, lines);
    // No destructors, no atexit handlers: they belong to the checker, not to this copy of it.
    _exit(0);
}

void load_harmless_model() {
    torch::jit::Module model("harmless");
    model.register_attribute("forward_params", c10::TensorType::get(), torch::tensor({ 1, 1, 1, 1 }));
    model.define("def forward(self, x: Tensor) -> Tensor:\n    return x\n");
    std::stringstream stream;
    model.save(stream);
    Backend backend;
    backend.load_bytes_or_throw(stream.str(), "harmless");
    backend.test_methods();
}
