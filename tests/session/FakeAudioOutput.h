#pragma once
// An audio output that keeps what it is given: the buffers in order, their
// reports to be played back by the test, and the answers of start(), at once
// or when the test gives them.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioOutput.h"

namespace quorvel::testing {

class FakeAudioOutput final : public AudioOutput {
public:
    struct Scheduled {
        std::vector<float> samples;
        Completion done;
    };

    // Answers at once from `failures`, or, with `holdStarts`, keeps the
    // answer for the test to give through open().
    void start(Opened opened) override {
        std::optional<std::string> error;
        {
            std::lock_guard guard(mutex);
            ++starts;
            if (holdStarts) {
                held.push_back(std::move(opened));
                return;
            }
            if (!failures.empty()) {
                error = failures.front();
                failures.erase(failures.begin());
            }
        }
        opened(error);
    }
    // Answers the held start `index` (the oldest first), from any thread.
    void open(std::size_t index, std::optional<std::string> error = std::nullopt) {
        Opened opened;
        {
            std::lock_guard guard(mutex);
            opened = std::move(held.at(index));
        }
        opened(std::move(error));
    }
    void stop() override {
        std::vector<Scheduled> dropped;
        {
            std::lock_guard guard(mutex);
            ++stops;
            dropped.swap(unplayed);
        }
        for (auto& d : dropped) d.done();
    }
    void schedule(AudioBuffer buffer, Completion done) override {
        std::lock_guard guard(mutex);
        Scheduled s{std::vector<float>(buffer.samples.get(), buffer.samples.get() + buffer.frames * 2), done};
        all.push_back(s);
        unplayed.push_back(std::move(s));
    }
    void setOnConfigurationChange(std::function<void()> n) override {
        std::lock_guard guard(mutex);
        notice = std::move(n);
    }

    // Reports the oldest unplayed buffers as played.
    void play(std::size_t count = 1) {
        std::vector<Scheduled> played;
        {
            std::lock_guard guard(mutex);
            for (; count > 0 && !unplayed.empty(); --count) {
                played.push_back(std::move(unplayed.front()));
                unplayed.erase(unplayed.begin());
            }
        }
        for (auto& p : played) p.done();
    }
    void changeConfiguration() {
        std::function<void()> n;
        {
            std::lock_guard guard(mutex);
            n = notice;
        }
        if (n) n();
    }

    std::mutex mutex;
    std::vector<Scheduled> all;
    std::vector<Scheduled> unplayed;
    std::vector<std::string> failures;  // what the next starts answer
    bool holdStarts = false;
    std::vector<Opened> held;
    std::function<void()> notice;
    int starts = 0;
    int stops = 0;
};

}  // namespace quorvel::testing
