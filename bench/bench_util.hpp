#pragma once
// Timing, statistics and JSON output shared by the benchmark programs. Free of LibTorch and of
// the server's headers, so that both kinds of benchmark translation unit can include it.
//
// The programs compare two things by alternating them call by call in one process, so that a
// neighbour's build slowing the machine down slows both sides alike; the ratios are the result,
// the absolute times only give the scale.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tenz_bench {

using Clock = std::chrono::steady_clock;

inline double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Times one call of f in microseconds.
template <class F> double time_us(F&& f) {
    Clock::time_point start = Clock::now();
    f();
    return micros_since(start);
}

// Nearest-rank percentile (q in 0..1) of a copy of the samples; 0 for no samples.
// A model file's bytes, read whole as the server reads a file before it loads it (empty when it
// cannot be read: the load then says what is wrong).
inline std::string file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

inline double percentile(std::vector<double> samples, double q) {
    if (samples.empty())
        return 0.0;
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
    rank = std::min(std::max<size_t>(rank, 1), samples.size());
    return samples[rank - 1];
}

inline double median(const std::vector<double>& samples) { return percentile(samples, 0.5); }

inline double mean(const std::vector<double>& samples) {
    double sum = 0.0;
    for (double s : samples)
        sum += s;
    return samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
}

inline double max_of(const std::vector<double>& samples) {
    return samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end());
}

inline std::vector<double> slice(const std::vector<double>& samples, size_t from, size_t to) {
    from = std::min(from, samples.size());
    to = std::min(to, samples.size());
    return std::vector<double>(samples.begin() + static_cast<std::ptrdiff_t>(from),
                               samples.begin() + static_cast<std::ptrdiff_t>(to));
}

// A JSON value built by hand: enough for flat records of numbers, texts and number lists.
class Json {
public:
    Json& num(const std::string& key, double value) {
        std::ostringstream s;
        s.precision(6);
        if (std::isfinite(value))
            s << value;
        else
            s << "null";
        return raw(key, s.str());
    }
    Json& integer(const std::string& key, long long value) { return raw(key, std::to_string(value)); }
    Json& text(const std::string& key, const std::string& value) { return raw(key, quote(value)); }
    Json& flag(const std::string& key, bool value) { return raw(key, value ? "true" : "false"); }
    Json& list(const std::string& key, const std::vector<double>& values) {
        std::ostringstream s;
        s.precision(6);
        s << "[";
        for (size_t i = 0; i < values.size(); ++i)
            s << (i ? "," : "") << values[i];
        s << "]";
        return raw(key, s.str());
    }
    Json& object(const std::string& key, const Json& value) { return raw(key, value.str()); }
    Json& objects(const std::string& key, const std::vector<Json>& values) {
        std::string s = "[";
        for (size_t i = 0; i < values.size(); ++i)
            s += (i ? ",\n" : "\n") + values[i].str();
        return raw(key, s + "\n]");
    }
    // Median, 99th percentile, mean and count of a distribution, under key + "_median" and so on.
    Json& stats(const std::string& key, const std::vector<double>& samples) {
        num(key + "_median", median(samples));
        num(key + "_p99", percentile(samples, 0.99));
        num(key + "_max", max_of(samples));
        return integer(key + "_count", static_cast<long long>(samples.size()));
    }
    std::string str() const {
        std::string s = "{";
        for (size_t i = 0; i < fields_.size(); ++i)
            s += (i ? ", " : "") + quote(fields_[i].first) + ": " + fields_[i].second;
        return s + "}";
    }

private:
    Json& raw(const std::string& key, const std::string& value) {
        fields_.emplace_back(key, value);
        return *this;
    }
    static std::string quote(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        return out + "\"";
    }
    std::vector<std::pair<std::string, std::string>> fields_;
};

inline void write_json(const std::string& path, const Json& doc) {
    std::ofstream out(path);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << doc.str() << "\n";
}

// "--key value" command-line options, with defaults.
class Args {
public:
    Args(int argc, char** argv) {
        for (int i = 1; i + 1 < argc; i += 2)
            values_[argv[i]] = argv[i + 1];
    }
    std::string get(const std::string& key, const std::string& fallback) const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : it->second;
    }
    double number(const std::string& key, double fallback) const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : std::stod(it->second);
    }

private:
    std::map<std::string, std::string> values_;
};

// The process's current thread count, from /proc/self/status; -1 when it cannot be read.
inline int process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// The file name of the BLAS library mapped into this process, to say which one the figures are for.
inline std::string blas_library() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        std::string path = line.substr(slash);
        // Only the file name: a folder named after the BLAS (or a checkout's) says nothing.
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name.rfind("libblas", 0) == 0 || name.rfind("libblis", 0) == 0)
            return path;
    }
    return "none mapped";
}

} // namespace tenz_bench
