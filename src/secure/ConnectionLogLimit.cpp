#include "secure/ConnectionLogLimit.h"

#include <algorithm>

#include "base/Log.h"
#include "base/SharedInstance.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/AddressPrefix.h"

namespace quorvel {

namespace {
SharedInstance<ConnectionLogLimit> gShared;

std::string summary(const std::string& from, int held) {
    return "Weitere " + std::to_string(held) + " Verbindungen von " + from + " abgewiesen";
}

constexpr const char* others = "anderen Adressen";

// The timer's deadline is the time it was set plus a delay, which may land a
// rounding error before the end it aims at; the window is over then all the same.
constexpr Seconds slack = 1e-6;
bool over(Seconds since, Seconds now) { return now - since >= ConnectionLogLimit::window - slack; }
}  // namespace

std::shared_ptr<ConnectionLogLimit> ConnectionLogLimit::shared() {
    return gShared.get([] { return std::make_shared<ConnectionLogLimit>(); });
}

void ConnectionLogLimit::useShared(std::shared_ptr<ConnectionLogLimit> limit) { gShared.use(std::move(limit)); }

std::size_t ConnectionLogLimit::tracked() {
    std::lock_guard guard(lock_);
    return byNetwork_.size();
}

bool ConnectionLogLimit::admit(const std::string& host) {
    std::vector<std::string> lines;
    std::optional<Seconds> delay;
    bool full = false;
    {
        std::lock_guard guard(lock_);
        const Seconds now = Time::media();
        expire(now, lines);
        const std::string network = AddressPrefix::of(host);
        auto found = byNetwork_.find(network);
        if (found == byNetwork_.end()) {
            if (byNetwork_.size() >= maxNetworks) {
                holdForOthers(windows_.front());
                forget(windows_.begin());
            }
            windows_.push_back(Window{network, now});
            found = byNetwork_.emplace(network, std::prev(windows_.end())).first;
        }
        Window& w = *found->second;
        full = w.logged < inFull_ && spend(now);
        if (full) ++w.logged;
        else if (w.held++ == 0) ++holding_;
        delay = timerDue(now);
    }
    writeAndArm(lines, delay);
    return full;
}

bool ConnectionLogLimit::spend(Seconds now) {
    if (budgetUsed_ >= budget_) return false;
    if (!budgetRunning_) {
        budgetRunning_ = true;
        budgetSince_ = now;
    }
    ++budgetUsed_;
    return true;
}

void ConnectionLogLimit::expire(Seconds now, std::vector<std::string>& lines) {
    if (budgetRunning_ && over(budgetSince_, now)) {
        budgetRunning_ = false;
        budgetUsed_ = 0;
    }
    // Windows begin in the order of the list, so those that are over lead it.
    while (!windows_.empty() && over(windows_.front().since, now)) {
        const Window& w = windows_.front();
        if (w.held > 0) {
            if (spend(now)) lines.push_back(summary(w.network, w.held));
            else holdForOthers(w);
        }
        forget(windows_.begin());
    }
    if (othersHeld_ > 0 && over(othersSince_, now)) {
        lines.push_back(summary(others, othersHeld_));
        othersHeld_ = 0;
    }
}

void ConnectionLogLimit::forget(std::list<Window>::iterator it) {
    if (it->held > 0) --holding_;
    byNetwork_.erase(it->network);
    windows_.erase(it);
}

// The count keeps the time of its window: one that is over already is told
// with the others at once.
void ConnectionLogLimit::holdForOthers(const Window& w) {
    if (w.held == 0) return;
    if (othersHeld_ == 0 || w.since < othersSince_) othersSince_ = w.since;
    othersHeld_ += w.held;
}

std::optional<Seconds> ConnectionLogLimit::timerDue(Seconds now) {
    if (timerSet_ || (holding_ == 0 && othersHeld_ == 0)) return std::nullopt;
    Seconds end = now + window;
    if (holding_ > 0) end = std::min(end, windows_.front().since + window);
    if (othersHeld_ > 0) end = std::min(end, othersSince_ + window);
    timerSet_ = true;
    return std::max<Seconds>(0, end - now);
}

void ConnectionLogLimit::timerFired() {
    std::vector<std::string> lines;
    std::optional<Seconds> delay;
    {
        std::lock_guard guard(lock_);
        timerSet_ = false;
        const Seconds now = Time::media();
        expire(now, lines);
        delay = timerDue(now);
    }
    writeAndArm(lines, delay);
}

// Outside the lock: the log and the main queue take locks of their own.
void ConnectionLogLimit::writeAndArm(const std::vector<std::string>& lines, std::optional<Seconds> delay) {
    for (const auto& line : lines) Log::info(line);
    if (!delay) return;
    MainQueue::get()->after(*delay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->timerFired();
    });
}

}  // namespace quorvel
