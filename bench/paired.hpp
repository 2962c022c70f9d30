#pragma once
// Two ways of doing the same work, timed call by call in alternation: A then B, then B then A,
// so that neither side always runs on a cache the other has just warmed or a core the other has
// just woken. Free of LibTorch and of the server's headers.
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"

namespace tenz_bench {

struct PairedTimes {
    std::vector<double> a, b; // microseconds per call
};

struct PairedPlan {
    int warmup = 10; // calls of each side before timing
    int min_calls = 100;
    int max_calls = 3000;
    double budget_s = 4.0; // time for the timed calls of both sides together
};

// Times `a` and `b` alternately. Each side returns its own time in microseconds, so that a side
// can leave set-up (a thread start, say) out of what it reports.
inline PairedTimes run_paired(const std::function<double()>& a, const std::function<double()>& b,
                              const PairedPlan& plan) {
    Clock::time_point warm_start = Clock::now();
    for (int i = 0; i < plan.warmup; ++i) {
        a();
        b();
    }
    // The warm-up tells how many calls fit in the budget.
    double per_pair_us = micros_since(warm_start) / std::max(plan.warmup, 1);
    int calls = static_cast<int>(plan.budget_s * 1e6 / std::max(per_pair_us, 1e-3));
    calls = std::min(std::max(calls, plan.min_calls), plan.max_calls);

    PairedTimes times;
    times.a.reserve(calls);
    times.b.reserve(calls);
    for (int i = 0; i < calls; ++i) {
        if (i % 2 == 0) {
            times.a.push_back(a());
            times.b.push_back(b());
        } else {
            times.b.push_back(b());
            times.a.push_back(a());
        }
    }
    return times;
}

// The record of one comparison: what was measured, both distributions, and their ratios.
inline Json paired_record(const std::string& name, const std::string& what_a, const std::string& what_b,
                          const PairedTimes& t) {
    Json j;
    j.text("name", name).text("a", what_a).text("b", what_b);
    j.stats("a_us", t.a).stats("b_us", t.b);
    j.num("ratio_median", median(t.a) / median(t.b));
    j.num("ratio_p99", percentile(t.a, 0.99) / percentile(t.b, 0.99));
    return j;
}

} // namespace tenz_bench
