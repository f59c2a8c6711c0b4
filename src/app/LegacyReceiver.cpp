/*
 * Shows one sender's picture at a time. Discovery hands new connections to the gate, which asks
 * refusal() and calls hello() to make the session; ended() or disconnect() clears it again.
 * Everything turns on display_: it decides the busy answers, the advertised map and part of the
 * status line, so starting, ending or disconnecting a session is followed by readvertise() and
 * changed(). New connections, advertisement states and sound results hop to the main queue holding
 * the receiver weakly, and do nothing once it is gone.
 */
#include "app/LegacyReceiver.h"

#include <utility>

#include "discovery/AvahiDnsSd.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/pulse/PulseVolume.h"
#include "discovery/Discovery.h"
#include "base/SharedInstance.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Weak.h"
#include "secure/PeerConnection.h"
#include "settings/AppSettings.h"
#include "settings/Loc.h"
#include "base/Log.h"
#include "system/SystemControl.h"
#include "system/SystemInfo.h"
#include "trust/Incoming.h"
#include "trust/Pairing.h"
#include "trust/Trust.h"

namespace quorvel {

namespace {

SharedInstance<LegacyReceiver>& instance() {
    // Allocated once and not freed, so it stays usable while other static objects are destroyed at
    // exit.
    static auto& shared = *new SharedInstance<LegacyReceiver>();
    return shared;
}

// ["hevc", "h264"]; an absent list is [].
std::string decoderList(const std::optional<std::vector<std::string>>& decoders) {
    std::string text = "[";
    if (decoders) {
        for (std::size_t i = 0; i < decoders->size(); ++i) {
            if (i) text += ", ";
            text += "\"" + (*decoders)[i] + "\"";
        }
    }
    return text + "]";
}

// The refusal texts have functions of their own because refusal() and hello() must give a sender
// the same words; the gate's own busy answer uses busyText() too.
std::string pullText(const DeviceInfo& me) {
    return L("%@ kann nur Bildschirme anzeigen, aber selbst keinen senden (ältere macOS-Version).", me.name);
}
std::string hiddenText(const DeviceInfo& me) { return L("%@ ist nicht als Display freigegeben.", me.name); }
std::string busyText(const DeviceInfo& me) { return L("%@ zeigt gerade einen anderen Mac an.", me.name); }

// A short client connection to the sound server, off the main thread: it
// may wait up to a second for a server that does not answer.
void askPulseAudio(std::function<void(bool)> done) {
    // One queue for the whole process, so a slow check delays the next one instead of running
    // beside it. `done` is called on this queue, which is why checkSound() hops back to the main
    // queue.
    static const auto queue = SerialQueue::make("quorvel.soundcheck");
    queue->async([done = std::move(done)] { done(PulseVolume::read().has_value()); });
}

}  // namespace

std::shared_ptr<LegacyReceiver> LegacyReceiver::make(DeviceInfo me, ReceiverParts parts) {
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<LegacyReceiver>(new LegacyReceiver(std::move(me), std::move(parts)));
}

std::shared_ptr<LegacyReceiver> LegacyReceiver::shared() {
    return instance().get([] { return make(SystemInfo::deviceInfo(SystemInfo::installID()), {}); });
}

void LegacyReceiver::useShared(std::shared_ptr<LegacyReceiver> receiver) { instance().use(std::move(receiver)); }

// Members are initialised in the order the header declares them: discovery_ reads `parts` before
// parts_ moves it away. Declaring parts_ first would leave discovery_ reading a moved-from object.
LegacyReceiver::LegacyReceiver(DeviceInfo me, ReceiverParts parts)
    : me_(std::move(me)),
      discovery_(parts.discovery ? parts.discovery : Discovery::make(AvahiDnsSd::make())),
      parts_(std::move(parts)),
      status_(L("Bereit")) {
    // Filled in here so that hello() and checkSound() can call these three without testing them.
    // makeSession and makeWindow may stay empty and are tested where they matter.
    if (!parts_.brightness) parts_.brightness = [] { return SystemControl::brightness(); };
    if (!parts_.volume) parts_.volume = [] { return SystemControl::volume(); };
    if (!parts_.checkSound) parts_.checkSound = askPulseAudio;
}

LegacyReceiver::~LegacyReceiver() { soundTimer_.cancel(); }

const std::shared_ptr<Incoming>& LegacyReceiver::incoming() {
    // Made on first use, not in the constructor, where weak_from_this() would still be empty and
    // the gate would hold a pointer that never locks.
    if (!incoming_) {
        incoming_ = Incoming::make([weak = weak_from_this()] {
            auto self = weak.lock();
            return self ? busyText(self->me_) : std::string();
        });
    }
    return incoming_;
}

void LegacyReceiver::start() {
    // A second call would start discovery again and replace the sound timer.
    if (started_) return;
    started_ = true;
    Log::info("Empfänger (ältere Macs) startet: " + me_.modelName + ", Decoder: " + decoderList(me_.decoders));

    auto& gate = incoming();
    gate->refuse = [weak = weak_from_this()](const DeviceInfo& info, Intent intent) -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->refusal(info, intent);
    };
    gate->onHello = weakly(shared_from_this(), [](LegacyReceiver& self, const std::shared_ptr<PeerConnection>& pc,
                                                  const DeviceInfo& info, Intent intent) {
        self.hello(pc, info, intent);
    });
    // Without a panel a pairing runs unseen, and there is nothing to tell.
    if (parts_.makeWindow) {
        // The factory is copied into the wrapper, so a panel is still made when the receiver is
        // gone; only the notice is dropped. The panel comes first because the notice says that it
        // is there.
        gate->makeWindow = [weak = weak_from_this(), make = parts_.makeWindow](const std::shared_ptr<Pairing>& pairing,
                                                                                 bool incoming) {
            auto panel = make(pairing, incoming);
            if (auto self = weak.lock())
                self->notice({ReceiverNotice::Kind::pairingRequest, pairing->peer().name, {}});
            return panel;
        };
    }

    discovery_->onIncoming = [weak = weak_from_this()](std::shared_ptr<TcpConnection> connection) {
        // `mutable` lets the inner step move the connection on to the gate. If the receiver has
        // gone by then, the connection is simply released along with the lambda.
        MainQueue::get()->async([weak, connection = std::move(connection)]() mutable {
            if (auto self = weak.lock()) self->incoming()->accept(std::move(connection));
        });
    };
    // This program only receives: what browsing finds is of no use here.
    discovery_->onPeers = [](const std::vector<DiscoveredPeer>&) {};
    discovery_->onAdvertState = [weak = weak_from_this()](const DnsSdState& state) {
        MainQueue::get()->async([weak, state] {
            if (auto self = weak.lock()) self->advertStateChanged(state);
        });
    };
    // Comes after all handlers are set, so that a connection or state reported right away already
    // finds its handler.
    discovery_->start(me_, txt());

    // Asked once now, so that the first answer does not depend on when the timer first fires.
    checkSound();
    soundTimer_ = MainQueue::get()->every(soundCheckInterval,
                                          weakly(shared_from_this(), [](LegacyReceiver& self) { self.checkSound(); }));
}

std::string LegacyReceiver::status() const {
    std::string problems;
    // Puts " · " before each problem but the first. With both problems and status_ "Getrennt" the
    // line reads "Getrennt · Nicht auffindbar: Avahi läuft nicht · Kein Ton: kein Soundserver";
    // with "Bereit" only the two problems remain.
    auto add = [&](const std::string& problem) { problems += (problems.empty() ? "" : " · ") + problem; };
    if (unfindable_) add(*unfindable_);
    if (soundMissing_) add(L("Kein Ton: kein Soundserver"));
    // Switched off by the user, yet no more ready for senders than with a
    // problem: never "Bereit" then.
    std::string now = status_ == L("Bereit") && !visible() ? L("Nicht als Display sichtbar") : status_;
    // The session goes on while its picture is set aside for this computer.
    if (display_ && !display_->forwarding()) now = L("Bild von %@ ausgeblendet", display_->peer().name);
    if (problems.empty()) return now;
    if (now == L("Bereit")) return problems;
    return now + " · " + problems;
}

void LegacyReceiver::advertStateChanged(const DnsSdState& state) {
    // Stays empty for every kind but waiting and failed, which clears an earlier problem once the
    // state improves.
    std::optional<std::string> why;
    if (state.kind == DnsSdState::Kind::waiting) why = L("Nicht auffindbar: Avahi läuft nicht");
    if (state.kind == DnsSdState::Kind::failed) why = L("Nicht auffindbar: Anmeldung im Netzwerk fehlgeschlagen");
    if (why == unfindable_) return;
    unfindable_ = why;
    changed();
}

void LegacyReceiver::checkSound() {
    parts_.checkSound([weak = weak_from_this()](bool available) {
        MainQueue::get()->async([weak, available] {
            auto self = weak.lock();
            // Goes on only when the answer flips. soundMissing_ starts false, so a server found at
            // the first check gives false == false and neither logs nor refreshes anything.
            if (!self || self->soundMissing_ == !available) return;
            self->soundMissing_ = !available;
            Log::info(available ? "Soundserver erreichbar" : "Kein Soundserver erreichbar: Ton wird nicht abgespielt");
            self->changed();
        });
    });
}

// Within this class only "disp", "busy", "pw" and "ph" can change after construction: through
// setVisible(), the session and setPanel(). Whatever changes one of them has to call
// readvertise(), or the network keeps the old value.
std::map<std::string, std::string> LegacyReceiver::txt() const {
    return {
        {"id", me_.id},
        {"name", me_.name},
        {"model", me_.model},
        {"mname", me_.modelName},
        {"pw", std::to_string(me_.panelWidth)},
        {"ph", std::to_string(me_.panelHeight)},
        {"disp", visible() ? "1" : "0"},
        {"src", "0"},
        {"busy", display_ ? "1" : "0"},
        {"sb", "0"},
        {"ro", "1"},
        {"v", me_.appVersion},
        {"sec", "2"},
    };
}

// The sender's DeviceInfo is left unused: the answer depends only on the intent and this
// receiver's state. hello() is more lenient in one case, as it lets the shown sender replace its
// own session.
std::optional<std::string> LegacyReceiver::refusal(const DeviceInfo&, Intent intent) const {
    if (intent != Intent::push) return pullText(me_);
    if (!visible()) return hiddenText(me_);
    // Even the shown sender itself has to wait: pairing anew would put a
    // panel over its own picture.
    if (display_) return busyText(me_);
    return std::nullopt;
}

void LegacyReceiver::refuseWith(PeerConnection& pc, const std::string& reason) {
    pc.send(Control::Reject{reason});
    pc.close();
}

// Checks again what refusal() checks, since visibility or display_ may have changed between that
// answer and this call. Without a session factory the sender gets the same text as for a hidden
// receiver.
void LegacyReceiver::hello(const std::shared_ptr<PeerConnection>& pc, const DeviceInfo& info, Intent intent) {
    if (intent != Intent::push) return refuseWith(*pc, pullText(me_));
    if (!visible() || !parts_.makeSession) return refuseWith(*pc, hiddenText(me_));
    if (display_) {
        if (display_->peer().id != info.id) return refuseWith(*pc, busyText(me_));
        // The same sender again: its old connection is stale (it slept, lost
        // the network, or restarted), so the new one takes over.
        Log::info("Neue Verbindung von " + info.name + " ersetzt die alte");
        // display_ is emptied before stop(), so an end reported by the old session fails the
        // comparison in ended() and can neither overwrite the status nor raise a failure notice.
        auto old = std::exchange(display_, nullptr);
        old->stop();
    }

    // The session holds the connection before the accept goes out: the
    // sender answers the accept at once (its stream configuration first),
    // and those messages would still reach the gate's handlers otherwise.
    auto session = parts_.makeSession(pc, info);
    session->takeOver();
    pc->send(Control::Accept{me_, parts_.brightness(), parts_.volume()});
    // Set before start(), because ended() heeds only the session display_ points to: one that
    // ended during start() would otherwise be ignored and remain shown.
    display_ = session;
    status_ = L("Zeigt %@ an", info.name);

    // The session owns this callback, so a strong pointer to itself in it would keep it alive for
    // good. `info` is captured by copy because the reference need not outlive hello().
    session->onEnded = [weak = weak_from_this(), weakSession = std::weak_ptr<ShownSession>(session),
                        info](std::optional<std::string> reason) {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (self && s) self->ended(s, info, reason);
    };
    session->onForwardingChanged = weakly(shared_from_this(), [](LegacyReceiver& self, bool) { self.changed(); });
    session->onStats = weakly(shared_from_this(), [](LegacyReceiver& self, double fps) {
        self.fps_ = fps;
        self.changed();
    });
    session->start();
    session->sendLevels();
    readvertise();
    changed();
}

void LegacyReceiver::ended(const std::shared_ptr<ShownSession>& session, const DeviceInfo& info,
                           const std::optional<std::string>& reason) {
    // Late reports of a replaced or disconnected session change nothing.
    if (session != display_) return;
    // The onEnded callback holds its own shared_ptr, so `session` can still be asked below after
    // display_ lets go of it.
    display_.reset();
    fps_ = 0;
    // A stop by the sender's user outranks any reason given, and is the one end that raises no
    // notice further down.
    if (session->peerUserStopped())
        status_ = L("%@ hat getrennt", info.name);
    else if (reason)
        status_ = *reason;
    else
        status_ = L("Verbindung zu %@ getrennt.", info.name);
    Log::info("Sitzung beendet: " + status_);
    readvertise();
    changed();
    if (!session->peerUserStopped()) notice({ReceiverNotice::Kind::sessionFailed, info.name, status_});
}

void LegacyReceiver::notice(ReceiverNotice notice) {
    if (onNotice) onNotice(notice);
}

void LegacyReceiver::disconnect() {
    // Emptying display_ first keeps ended() from replacing "Getrennt" or raising a notice.
    // UserStop goes out before stop(), so the sender can tell a chosen end from a lost connection.
    if (auto session = std::exchange(display_, nullptr)) {
        session->send(Control::UserStop{});
        session->stop();
    }
    fps_ = 0;
    status_ = L("Getrennt");
    readvertise();
    changed();
}

void LegacyReceiver::toggleControl() {
    if (display_) display_->setForwarding(!display_->forwarding(), true);
}

void LegacyReceiver::unpair(const std::string& id) {
    if (display_ && display_->peer().id == id) disconnect();
    Trust::shared()->remove(id);
}

void LegacyReceiver::shutdown() {
    // Unlike disconnect(), this sends no UserStop and leaves display_ set.
    if (display_) display_->stop();
}

bool LegacyReceiver::visible() const { return AppSettings::shared()->visibleAsDisplay(); }

// Hiding does not end a running session; it only refuses the next hello, even one from the sender
// now shown.
void LegacyReceiver::setVisible(bool on) {
    if (on != visible()) Log::info(on ? "Als Display sichtbar" : "Nicht mehr als Display sichtbar");
    AppSettings::shared()->setVisibleAsDisplay(on);
    readvertise();
    changed();
}

void LegacyReceiver::setPanel(const DeviceInfo& panel) {
    // An unchanged panel causes no new advertisement. Only these four fields are taken over, so
    // id, name and the rest of me_ stay as they were.
    if (panel.panelWidth == me_.panelWidth && panel.panelHeight == me_.panelHeight &&
        panel.panelWidthMM == me_.panelWidthMM && panel.panelHeightMM == me_.panelHeightMM)
        return;
    me_.panelWidth = panel.panelWidth;
    me_.panelHeight = panel.panelHeight;
    me_.panelWidthMM = panel.panelWidthMM;
    me_.panelHeightMM = panel.panelHeightMM;
    Log::info("Empfänger: Bild auf " + std::to_string(me_.panelWidth) + "x" + std::to_string(me_.panelHeight));
    // Before start() nothing is advertised yet; start() then builds its map from the updated me_.
    if (started_) readvertise();
    changed();
}

void LegacyReceiver::readvertise() { discovery_->updateTXT(me_.name, txt()); }

void LegacyReceiver::changed() {
    if (onChange) onChange();
}

}  // namespace quorvel
