/*
 * Hands each caller of advertise or browse a shared handle and keeps a second reference in a
 * public list, so a test can find the same object and drive it. Nothing is reported by itself: a
 * handler runs only once the test calls report or results and the caller's queue reaches the task.
 * The lists are appended to under the mutex, in call order.
 */
#pragma once
// A DNS-SD service that a test drives: it records what is advertised and
// browsed, and reports the states and result sets the test gives it, on the
// queue the caller named, like the real one.

#include <memory>
#include <mutex>
#include <vector>

#include "discovery/DnsSd.h"

namespace quorvel::testing {

class FakeDnsSd final : public DnsSd {
public:
    struct Advertisement final : DnsSdAdvertisement {
        // Held weakly, so the fake doesn't keep the caller's queue alive; once the queue is gone,
        // a report is dropped.
        std::weak_ptr<Queue> queue;
        DnsSdStateHandler onState;
        std::vector<DnsSdService> services;  // the first, then every update
        bool cancelled = false;

        void update(const DnsSdService& service) override { services.push_back(service); }
        void cancel() override { cancelled = true; }
        // Needs at least one service; advertise pushes the first before it hands the object out.
        const DnsSdService& current() const { return services.back(); }
        void report(const DnsSdState& state) {
            // The task holds its own copies of handler and state, so it doesn't touch this object
            // when it runs. The cancelled flag isn't consulted here.
            if (auto q = queue.lock()) q->async([handler = onState, state] { handler(state); });
        }
    };

    struct Browser final : DnsSdBrowser {
        std::weak_ptr<Queue> queue;
        DnsSdStateHandler onState;
        DnsSdResultsHandler onResults;
        bool cancelled = false;

        void cancel() override { cancelled = true; }
        void report(const DnsSdState& state) {
            if (auto q = queue.lock()) q->async([handler = onState, state] { handler(state); });
        }
        void results(std::vector<DnsSdResult> results) {
            if (auto q = queue.lock()) q->async([handler = onResults, results] { handler(results); });
        }
    };

    std::shared_ptr<DnsSdAdvertisement> advertise(const DnsSdService& service, std::shared_ptr<Queue> queue,
                                                  DnsSdStateHandler onState) override {
        auto a = std::make_shared<Advertisement>();
        a->queue = queue;
        a->onState = std::move(onState);
        a->services.push_back(service);
        std::lock_guard lock(mutex);
        advertisements.push_back(a);
        return a;
    }

    std::shared_ptr<DnsSdBrowser> browse(const std::string& type, std::shared_ptr<Queue> queue,
                                         DnsSdStateHandler onState, DnsSdResultsHandler onResults) override {
        auto b = std::make_shared<Browser>();
        b->queue = queue;
        b->onState = std::move(onState);
        b->onResults = std::move(onResults);
        std::lock_guard lock(mutex);
        // Pushed under the same lock as the browser, so browsedTypes[i] belongs to browsers[i].
        browsedTypes.push_back(type);
        browsers.push_back(b);
        return b;
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<Advertisement>> advertisements;
    std::vector<std::shared_ptr<Browser>> browsers;
    std::vector<std::string> browsedTypes;
};

}  // namespace quorvel::testing
