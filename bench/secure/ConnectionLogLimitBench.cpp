// What one admission of a connection from a new network costs once the limit
// has seen 10,000 or 50,000 networks within the minute, against the same
// admission into an empty limit. Every admission is a network never seen
// before, as from an attacker who walks through IPv6 prefixes.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/Log.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/VirtualTime.h"
#include "secure/ConnectionLogLimit.h"
#include "support/Ratio.h"

namespace {

std::string address(long i) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%lx:%lx::1", (i >> 16) & 0xffff, i & 0xffff);
    return text;
}

constexpr long iterations = 20'000;

void admitAfter(benchmark::State& state) {
    auto limit = std::make_shared<quorvel::ConnectionLogLimit>();
    const long seen = state.range(0);
    for (long i = 0; i < seen; ++i) limit->admit(address(i));
    // The texts of the addresses are made before the measured part.
    std::vector<std::string> hosts;
    for (long i = 0; i < iterations; ++i) hosts.push_back(address(seen + i));
    std::size_t next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(limit->admit(hosts[next++ % hosts.size()]));
}
BENCHMARK(admitAfter)->Arg(0)->Arg(10'000)->Arg(50'000)->Iterations(iterations);

}  // namespace

int main(int argc, char** argv) {
    // Virtual time stands still: the whole run is one minute of the limit.
    quorvel::Time::use(std::make_shared<quorvel::VirtualTime>());
    quorvel::MainQueue::use(quorvel::ManualQueue::make());
    quorvel::Log::Testing::setMirror([](std::string_view) {});
    return quorvel::bench::runWithRatios(
        argc, argv,
        {{"admit after 10,000 networks vs into an empty limit", "admitAfter/10000/iterations:20000",
          "admitAfter/0/iterations:20000"},
         {"admit after 50,000 networks vs into an empty limit", "admitAfter/50000/iterations:20000",
          "admitAfter/0/iterations:20000"}});
}
