// Pointer moves and cursor positions travel at input rate, so their JSON
// coding is on the hot path. What one decode plus one encode of such a message
// costs, against a plain nlohmann parse and dump of the same text.

#include <nlohmann/json.hpp>

#include "protocol/Control.h"
#include "support/Ratio.h"

namespace {

using quorvel::Control;
using quorvel::InputEvent;

const std::string mouseMove =
    *Control(Control::Input{InputEvent::MouseMove{0.4817629, 0.7310044}}).encode();
const std::string cursorPos = *Control(Control::CursorPos{0.2519531, 0.6640625, true}).encode();

void controlRoundTrip(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto decoded = Control::decode(text);
        auto encoded = std::get<Control>(decoded).encode();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetItemsProcessed(state.iterations());
}

void plainJson(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        auto encoded = j.dump();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(controlRoundTrip, mouseMove, mouseMove);
BENCHMARK_CAPTURE(plainJson, mouseMove, mouseMove);
BENCHMARK_CAPTURE(controlRoundTrip, cursorPos, cursorPos);
BENCHMARK_CAPTURE(plainJson, cursorPos, cursorPos);

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::runWithRatios(
        argc, argv,
        {{"Control decode+encode input(mouseMove) vs nlohmann parse+dump",
          "controlRoundTrip/mouseMove", "plainJson/mouseMove"},
         {"Control decode+encode cursorPos vs nlohmann parse+dump", "controlRoundTrip/cursorPos",
          "plainJson/cursorPos"}});
}
