// Shared by the C++ benchmarks: alternate the engine and its baseline block by block within
// one run, and print the per-run times as one JSON line for bench/run_bench.py.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"

namespace bench {

using cv::now_ns; // the engine's own clock, so its stamps and the benchmarks' compare

// Nanoseconds per call of `f`, over `iters` calls.
template <class F> double time_per_call(int iters, F&& f) {
    const int64_t t0 = now_ns();
    for (int i = 0; i < iters; ++i)
        f();
    return double(now_ns() - t0) / iters;
}

struct Pairs {
    std::vector<double> engine, baseline;
};

// `runs` runs; in each, `blocks` blocks alternate engine and baseline (so drift hits both);
// a run's figure is the mean over its blocks.
template <class E, class B>
Pairs alternate(int runs, int blocks, int iters, E&& engine, B&& baseline) {
    Pairs p;
    engine(); // warm caches and first-use paths
    baseline();
    for (int r = 0; r < runs; ++r) {
        double e = 0, b = 0;
        for (int k = 0; k < blocks; ++k) {
            e += time_per_call(iters, engine);
            b += time_per_call(iters, baseline);
        }
        p.engine.push_back(e / blocks);
        p.baseline.push_back(b / blocks);
    }
    return p;
}

inline std::string list(const std::vector<double>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.3f", i ? ", " : "", v[i]);
        s += buf;
    }
    return s + "]";
}

// One result line: {"name": ..., "unit": "ns", "engine": [...], "baseline": [...]}.
inline void emit(const char* name, const char* engine_label, const char* baseline_label,
                 const Pairs& p) {
    std::printf("{\"name\": \"%s\", \"engine_label\": \"%s\", \"baseline_label\": \"%s\", "
                "\"engine\": %s, \"baseline\": %s}\n",
                name, engine_label, baseline_label, list(p.engine).c_str(),
                list(p.baseline).c_str());
    std::fflush(stdout);
}

} // namespace bench
