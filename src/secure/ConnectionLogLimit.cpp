#include "secure/ConnectionLogLimit.h"

#include <optional>
#include <vector>

#include "base/SharedInstance.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queue.h"
#include "base/Log.h"

namespace quorvel {

namespace {
SharedInstance<ConnectionLogLimit> gShared;
}

std::shared_ptr<ConnectionLogLimit> ConnectionLogLimit::shared() {
    return gShared.get([] { return std::make_shared<ConnectionLogLimit>(); });
}

void ConnectionLogLimit::useShared(std::shared_ptr<ConnectionLogLimit> limit) { gShared.use(std::move(limit)); }

std::string ConnectionLogLimit::summary(const std::string& host, int held) {
    return "Weitere " + std::to_string(held) + " Verbindungen von " + host + " abgewiesen";
}

bool ConnectionLogLimit::admit(const std::string& host) {
    std::vector<std::string> lines;
    bool full = false;
    std::optional<Seconds> timerFor;
    Seconds delay = 0;
    {
        std::lock_guard guard(lock_);
        const Seconds now = Time::media();
        if (windows_.size() >= maxAddresses) {
            std::erase_if(windows_, [&](const auto& entry) {
                const auto& [address, w] = entry;
                if (now - w.since < window) return false;
                if (w.held > 0) lines.push_back(summary(address, w.held));
                return true;
            });
        }
        auto [it, fresh] = windows_.try_emplace(host, Window{now});
        Window& w = it->second;
        if (!fresh && now - w.since >= window) {
            if (w.held > 0) lines.push_back(summary(host, w.held));
            w = Window{now};
        }
        full = w.logged < inFull_;
        if (full) {
            ++w.logged;
        } else {
            ++w.held;
            if (!w.summaryDue) {
                w.summaryDue = true;
                timerFor = w.since;
                delay = w.since + window - now;
            }
        }
    }
    for (const auto& line : lines) Log::info(line);
    if (timerFor) {
        MainQueue::get()->after(delay, [weak = weak_from_this(), host, since = *timerFor] {
            if (auto self = weak.lock()) self->windowOver(host, since);
        });
    }
    return full;
}

void ConnectionLogLimit::windowOver(const std::string& host, Seconds since) {
    int held = 0;
    {
        std::lock_guard guard(lock_);
        auto it = windows_.find(host);
        // A window that a later connection has already summed up and begun anew.
        if (it == windows_.end() || it->second.since != since) return;
        held = it->second.held;
        windows_.erase(it);
    }
    if (held > 0) Log::info(summary(host, held));
}

}  // namespace quorvel
