/*
 * Fills the input with a known ramp and the output with a marker, then builds a MethodRunner on
 * raw pointers into both vectors, so a test can tell from the output whether a run wrote, zeroed
 * or left it. Tests may overwrite samples but must not resize the vectors, which could leave those
 * pointers dangling.
 */
#include "tests/backend/one_buffer.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

MethodShape shape_of(Backend& backend, const std::string& method) {
    const std::vector<int> params = backend.method_params(method);
    if (params.size() != 4)
        return MethodShape { 1, 1, 1, 1 };
    return MethodShape { params[0], params[1], params[2], params[3] };
}

} // namespace

OneBuffer::OneBuffer(Backend& backend, const std::string& method, int n_)
    : OneBuffer(backend, method, n_, shape_of(backend, method)) { }

OneBuffer::OneBuffer(Backend& backend, const std::string& method, int n_, MethodShape shape_)
    : shape(shape_), n(n_), in(static_cast<size_t>(shape_.in_dim) * static_cast<size_t>(n_)),
      out(static_cast<size_t>(shape_.out_dim) * static_cast<size_t>(n_), untouched) {
    // With n = 4, sample 2 of channel 1 is element 6 and holds 102, so a swapped channel or a
    // shifted sample shows in the value.
    for (int k = 0; k < shape.in_dim; ++k)
        for (int t = 0; t < n; ++t)
            in[static_cast<size_t>(k * n + t)] = static_cast<float>(100 * k + t);
    float* const in_halves[2] = { in.data(), in.data() };
    float* const out_halves[2] = { out.data(), out.data() };
    runner = std::make_unique<MethodRunner>(backend, method, shape.in_dim, shape.in_ratio, shape.out_dim,
                                            shape.out_ratio, n, in_halves, out_halves);
}

// The range isn't checked: k must be from 0 to out_dim - 1.
std::vector<float> OneBuffer::out_channel(int k) const { return { out.begin() + k * n, out.begin() + (k + 1) * n }; }

bool OneBuffer::outputs_untouched() const {
    return std::all_of(out.begin(), out.end(), [](float sample) { return sample == untouched; });
}

bool OneBuffer::outputs_zero() const {
    return std::all_of(out.begin(), out.end(), [](float sample) { return sample == 0.0f; });
}

float first_output_for_ones(Backend& backend, const std::string& method) {
    OneBuffer buffer(backend, method, 4, MethodShape { 1, 1, 1, 1 });
    std::fill(buffer.in.begin(), buffer.in.end(), 1.0f);
    // An unfit run zeroes the output, so returning out[0] there would look like a played 0.
    return buffer.run() == MethodRunner::Result::ran ? buffer.out[0] : OneBuffer::untouched;
}

int load_file(Backend& backend, const std::string& path, std::string* reason) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    // Named so that the bytes outlive the call; an empty file gives an empty string and a size of
    // 0.
    const std::string bytes = content.str();
    return backend.load_bytes(bytes.data(), bytes.size(), path, reason);
}
