#pragma once
// What the receiver controller needs of the session that shows a sender: its
// life, its messages to the sender, whose input goes where, and its three
// reports. The program's session is the display session (SessionOf below);
// the controller's tests put a fake in its place, so the controller stays
// free of windows, video and sound.
//
// The reports run on the main queue; set them before start().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/Control.h"

namespace quorvel {

class ShownSession {
public:
    virtual ~ShownSession() = default;

    // Takes the connection over: what the sender sends from now on reaches the
    // session, even before start(). The controller calls it before the accept
    // goes out, so that the sender's first answers are not lost to the gate.
    virtual void takeOver() {}
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void send(const Control& message) = 0;
    virtual void sendLevels() = 0;
    virtual void setForwarding(bool on, bool notifyPeer) = 0;
    virtual bool forwarding() const = 0;
    virtual bool peerUserStopped() const = 0;
    virtual const DeviceInfo& peer() const = 0;

    // Once, when the session has ended; with the reason the user should read,
    // if there is one.
    std::function<void(std::optional<std::string> reason)> onEnded;
    std::function<void(bool forwarding)> onForwardingChanged;
    std::function<void(double fps)> onStats;
};

// Any session type with these members as a ShownSession. It holds the session
// and passes its reports on while it exists itself.
template <class Session>
class SessionOf final : public ShownSession, public std::enable_shared_from_this<SessionOf<Session>> {
public:
    static std::shared_ptr<SessionOf> make(std::shared_ptr<Session> session) {
        auto self = std::shared_ptr<SessionOf>(new SessionOf(std::move(session)));
        std::weak_ptr<SessionOf> weak = self;
        self->session_->onEnded = [weak](std::optional<std::string> reason) {
            if (auto s = weak.lock(); s && s->onEnded) s->onEnded(std::move(reason));
        };
        self->session_->onForwardingChanged = [weak](bool on) {
            if (auto s = weak.lock(); s && s->onForwardingChanged) s->onForwardingChanged(on);
        };
        self->session_->onStats = [weak](double fps) {
            if (auto s = weak.lock(); s && s->onStats) s->onStats(fps);
        };
        return self;
    }

    void takeOver() override { session_->takeOver(); }
    void start() override { session_->start(); }
    void stop() override { session_->stop(); }
    void send(const Control& message) override { session_->send(message); }
    void sendLevels() override { session_->sendLevels(); }
    void setForwarding(bool on, bool notifyPeer) override { session_->setForwarding(on, notifyPeer); }
    bool forwarding() const override { return session_->forwarding(); }
    bool peerUserStopped() const override { return session_->peerUserStopped(); }
    const DeviceInfo& peer() const override { return session_->peer(); }

    const std::shared_ptr<Session>& session() const { return session_; }

private:
    explicit SessionOf(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    const std::shared_ptr<Session> session_;
};

}  // namespace quorvel
