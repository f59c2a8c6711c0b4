#pragma once
// A byte stream held in memory in place of a socket: what the fuzzer appends
// is what receive() hands out, what the connection sends is kept. Like the
// socket adapter it posts every completion to the connection's queue, and it
// makes the whole buffer of a receive before filling it, so a length that
// should have been refused shows up as memory.

#include <cerrno>
#include <mutex>
#include <optional>
#include <span>

#include "secure/Transport.h"

namespace quorvel {

class MemoryTransport final : public Transport {
public:
    void start(std::shared_ptr<Queue> queue, TcpStateHandler onState) override {
        std::lock_guard guard(mutex_);
        queue_ = queue;
        onState_ = std::move(onState);
        post([handler = onState_] { handler(TcpState::ready()); });
    }

    void receive(std::size_t n, ReceiveCompletion completion) override {
        std::lock_guard guard(mutex_);
        if (cancelled_) {
            post([completion] { completion(std::nullopt, systemError(ECANCELED)); });
            return;
        }
        pending_ = Pending{n, std::move(completion)};
        serve();
    }

    void send(Bytes data, SendCompletion completion) override {
        std::lock_guard guard(mutex_);
        sent_.insert(sent_.end(), data.begin(), data.end());
        if (completion) post([completion] { completion({}); });
    }

    void cancel() override {
        std::lock_guard guard(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        if (pending_) post([completion = std::move(pending_->completion)] {
            completion(std::nullopt, systemError(ECANCELED));
        });
        pending_.reset();
        if (onState_) post([handler = onState_] { handler(TcpState::cancelled()); });
    }

    std::string endpointText() const override { return "memory"; }
    std::optional<NetPath> currentPath() const override { return std::nullopt; }

    // The peer's side.
    void append(std::span<const std::uint8_t> bytes) {
        std::lock_guard guard(mutex_);
        incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
        serve();
    }
    void end() {
        std::lock_guard guard(mutex_);
        ended_ = true;
        serve();
    }
    Bytes sent() const {
        std::lock_guard guard(mutex_);
        return sent_;
    }

private:
    struct Pending {
        std::size_t n;
        ReceiveCompletion completion;
    };

    void post(Task task) {
        if (auto q = queue_.lock()) q->async(std::move(task));
    }

    // Under mutex_.
    void serve() {
        if (!pending_) return;
        const std::size_t available = incoming_.size() - offset_;
        if (available < pending_->n && !ended_) return;
        Bytes data(pending_->n);
        const std::size_t got = std::min(available, pending_->n);
        std::copy_n(incoming_.begin() + static_cast<std::ptrdiff_t>(offset_), got, data.begin());
        offset_ += got;
        data.resize(got);
        std::optional<Bytes> result;
        if (got > 0 || pending_->n == 0) result = std::move(data);
        post([completion = std::move(pending_->completion), result = std::move(result)]() mutable {
            completion(std::move(result), {});
        });
        pending_.reset();
    }

    mutable std::mutex mutex_;
    std::weak_ptr<Queue> queue_;
    TcpStateHandler onState_;
    std::optional<Pending> pending_;
    Bytes incoming_;
    std::size_t offset_ = 0;
    bool ended_ = false;
    bool cancelled_ = false;
    Bytes sent_;
};

}  // namespace quorvel
