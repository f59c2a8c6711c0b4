#pragma once
// Benchmarks report against a baseline measured in the same run. Register the
// pairs, run, and the program prints "ratio <name>: baseline/subject" lines
// (above 1.0 means the subject is faster than the baseline's cost). With
// --benchmark_repetitions the ratio is taken between the medians, which a
// machine busy with other work disturbs less than a single run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration && !medians_.count(r.run_name.str())) {
                perItem_[r.run_name.str()] = r.GetAdjustedRealTime();
            } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                perItem_[r.run_name.str()] = r.GetAdjustedRealTime();
                medians_.insert(r.run_name.str());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double time(const std::string& name) const {
        auto it = perItem_.find(name);
        return it == perItem_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> perItem_;
    std::set<std::string> medians_;
};

// pairs: {label, subject benchmark name, baseline benchmark name}
struct Pair {
    std::string label, subject, baseline;
};

inline int runWithRatios(int argc, char** argv, const std::vector<Pair>& pairs) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& p : pairs) {
        double s = reporter.time(p.subject), b = reporter.time(p.baseline);
        if (s > 0 && b > 0)
            std::printf("ratio %s: %.3f (baseline time / subject time)\n", p.label.c_str(), b / s);
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace quorvel::bench
