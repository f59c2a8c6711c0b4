/*
 * Drives one connection from dialling to a single reported outcome. Events from the connection and
 * the streamer are posted to the main queue, where controlArrived() hands each message to the
 * pairing, accept, diagnostics or request handling. An accept triggers the optional requests and
 * then either streaming or closing once the awaited answers are in. Reasons for ending are stored
 * in accepted_, rejected_ and failure_ before the connection is closed; closed() later weighs them
 * and calls end().
 */
#include "Sender.h"

#include <cstdio>

#include "Streamer.h"
#include "discovery/Discovery.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Weak.h"
#include "secure/PeerConnection.h"
#include "settings/Loc.h"
#include "trust/Pairing.h"
#include "trust/Trust.h"

namespace quorvel {

namespace {

// Marks the ping that follows the control requests.
constexpr double requestsPing = 1;

// These messages go to the Pairing object and are kept from onMessage.
bool isPairingMessage(const Control& m) {
    return m.is<Control::PairStart>() || m.is<Control::PairNonce>() || m.is<Control::PairReveal>() ||
           m.is<Control::PairConfirm>();
}

// Typed input may carry a line ending: " 123 \r\n" gives begin 1 and end 3, so three characters,
// "123". Text of nothing but whitespace gives an empty string.
std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// A text from the receiver as it may reach a terminal: without the control
// characters (C0, DEL, C1) that would move the cursor, recolour or retitle it.
std::string printable(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Line breaks and tabs go too, so the result stays on one line. Of an escape sequence such
        // as ESC [31m only the ESC is dropped, and "[31m" remains as plain text.
        if (c < 0x20 || c == 0x7F) continue;
        // In UTF-8 the C1 characters are two bytes, C2 80 to C2 9F, and both must go. Other
        // characters led by C2 stay whole, such as C2 B0, the degree sign.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::shared_ptr<Sender> Sender::make(SenderOptions options, DeviceInfo me, std::shared_ptr<Trust> trust) {
    return std::shared_ptr<Sender>(new Sender(std::move(options), std::move(me), std::move(trust)));
}

Sender::Sender(SenderOptions options, DeviceInfo me, std::shared_ptr<Trust> trust)
    : options_(std::move(options)), me_(std::move(me)), trust_(std::move(trust)) {}

// The address doubles as the name shown to the user. Id and model stay unset until the accept
// brings them.
void Sender::connect(const std::string& host, std::uint16_t port) {
    DiscoveredPeer receiver;
    receiver.name = host;
    receiver.endpoints.push_back({host, port});
    connect(receiver);
}

void Sender::connect(const DiscoveredPeer& receiver) {
    target_ = receiver;
    status(L("Verbinde mit %@ …", receiver.name));
    auto main = MainQueue::get();
    std::weak_ptr<Sender> weak = weak_from_this();
    // Wraps a step so that it runs on the main queue, and drops it if the Sender is gone by then.
    // The weak pointer keeps a pending connection from prolonging the Sender's life.
    auto post = [weak, main](auto fn) {
        main->async([weak, fn = std::move(fn)] {
            if (auto self = weak.lock()) fn(*self);
        });
    };
    Discovery::connect(
        receiver,
        [post](std::shared_ptr<PeerConnection> pc, std::error_code error) {
            if (!pc) {
                post([error](Sender& s) {
                    s.end(Outcome::failed, error ? error.message() : L("Keine Adresse erreichbar"));
                });
                return;
            }
            // Taken over on the connection's queue, so that an end that came
            // first is still reported; all of it is handled on the main queue
            // in order, after ready.
            post([pc](Sender& s) { s.ready(pc); });
            pc->handOver({.onControl = [post](const Control& c) { post([c](Sender& s) { s.controlArrived(c); }); },
                          .onClose = [post](std::error_code e) { post([e](Sender& s) { s.closed(e); }); }});
        },
        trust_->identity());
}

void Sender::ready(std::shared_ptr<PeerConnection> pc) {
    pc_ = std::move(pc);
    // stop() can end the attempt while the connection is still being made. A connection that
    // arrives afterwards is closed without a hello.
    if (ended_) {
        pc_->close();
        return;
    }
    status(L("Verbunden mit %@", pc_->linkInfo().remoteAddress));
    pc_->send(Control::Hello{me_, options_.intent, options_.known});
}

// Serves as the peer's description while pairing, before any accept. After connecting by plain
// address, only the name is filled, with the host.
DeviceInfo Sender::receiverInfo() const {
    // What browsing told about the receiver; its accept says more later.
    DeviceInfo info;
    info.id = target_.id;
    info.name = target_.name;
    info.model = target_.model;
    info.modelName = target_.modelName;
    info.panelWidth = target_.panelWidth;
    info.panelHeight = target_.panelHeight;
    info.appVersion = target_.version;
    return info.cleaned();
}

void Sender::controlArrived(const Control& message) {
    // Messages still queued when the end was reported are dropped, so no callback about them
    // follows onEnded.
    if (ended_) return;
    stats_.observe(message, Time::media());
    // The listener sees the message before it is acted on, so it hears of an accept before the
    // streaming or closing that the accept sets off.
    if (onMessage && !isPairingMessage(message)) onMessage(message);
    if (isPairingMessage(message)) {
        pairingMessage(message);
    } else if (auto* accept = message.as<Control::Accept>()) {
        acceptArrived(*accept);
    } else if (auto* reject = message.as<Control::Reject>()) {
        // Has to be set before the pairing is cancelled: pairingFinished() looks at it to tell a
        // refusal from a pairing that failed on this side.
        rejected_ = printable(reject->reason);
        status(L("Abgelehnt: %@", *rejected_));
        if (pairing_) pairing_->cancel();
    } else if (message.is<Control::RequestKeyframe>()) {
        // There is no streamer before the accept, and none at all without streaming; a request
        // then has no effect.
        if (streamer_) streamer_->requestKeyframe();
    } else if (auto* diagnostics = message.as<Control::Diagnostics>()) {
        diagnosticsArrived(*diagnostics);
    } else if (auto* levels = message.as<Control::RemoteLevels>()) {
        status(levelsLine(*levels));
    } else if (auto* pong = message.as<Control::Pong>()) {
        // The flag is tested as well as the value, because the ping from the options may carry the
        // same number. That one goes out after this one, so its pong finds the flag already
        // cleared.
        if (awaitingRequests_ && pong->value == requestsPing) {
            awaitingRequests_ = false;
            requestsTimer_.cancel();
            closeWhenDone();
        }
    } else if (message.is<Control::UserStop>()) {
        status(L("Der Empfänger hat die Verbindung getrennt."));
    } else if (auto* input = message.as<Control::Input>()) {
        if (onInput) onInput(input->value);
    }
    // Frame acknowledgements and statistics have nothing to act on here.
}

void Sender::pairingMessage(const Control& message) {
    if (!pairing_) {
        // Only a start message opens a pairing; the other steps are ignored until then. Once
        // pairing_ exists, every pairing message goes to that same object.
        if (!message.is<Control::PairStart>()) return;
        status(L("Der Empfänger möchte koppeln."));
        pairing_ = Pairing::make(pc_, receiverInfo(), true, trust_,
                                 weakly(shared_from_this(), [](Sender& s, bool success) { s.pairingFinished(success); }));
        // Set before the first message is handled below, so that a change caused by that message
        // is noticed too.
        pairing_->onChange = weakly(shared_from_this(), [](Sender& s) {
            if (!s.pairing_ || !s.pairing_->code() || s.codeShown_) return;
            // onChange can fire again after the code is known; the flag makes sure the code is
            // shown, and automatically confirmed, only once.
            s.codeShown_ = true;
            if (s.onCode) s.onCode(*s.pairing_->code());
            if (s.options_.confirm) s.confirm();
        });
    }
    pairing_->handle(message);
}

void Sender::confirm() {
    // Does nothing before there is a code or after it was confirmed, so typing the code twice
    // confirms it once.
    if (!pairing_ || !pairing_->code() || pairing_->confirmed()) return;
    status(L("Code bestätigt, warte auf den Empfänger …"));
    pairing_->confirm();
}

void Sender::typed(const std::string& text) {
    const std::string answer = trimmed(text);
    // Input counts only while a code is waiting for an answer; before and after that it is ignored
    // without a message.
    if (!pairing_ || pairing_->finished() || !pairing_->code()) return;
    if (answer == *pairing_->code()) {
        confirm();
    } else if (answer == "n" || answer == "N") {
        pairing_->cancel();
    } else {
        status(L("Das ist nicht der Code. Code eingeben oder n zum Ablehnen."));
    }
}

// After a success the connection stays open and the receiver's accept is awaited; paired_ tells
// acceptArrived() that the trust entry may need completing.
void Sender::pairingFinished(bool success) {
    paired_ = success;
    if (success) {
        status(L("Gekoppelt."));
        return;
    }
    status(L("Kopplung nicht zustande gekommen."));
    // A pairing that ended here (declined, timed out, a wrong reveal) leaves
    // the receiver waiting; a refusal from it closes the connection anyway.
    if (!rejected_ && pc_) {
        // Recorded before closing, since closed() reports the failure with this text.
        failure_ = L("Kopplung nicht zustande gekommen.");
        pc_->close();
    }
}

void Sender::acceptArrived(const Control::Accept& accept) {
    const DeviceInfo receiver = accept.info.cleaned();
    accepted_ = receiver;
    stats_.accepted(Time::media());
    status(L("Angenommen von %@", receiver.name));
    // Paired knowing only an address (or a browse record), the entry gets the
    // receiver's own description now: its id is what the next hello relies on.
    if (paired_ && pc_->remoteKey()) {
        // Looks for an entry with the same id, name and model. After pairing by address the stored
        // name is the host and the id is missing, so nothing matches and the entry is written anew
        // under the connection's key.
        const auto peers = trust_->peers();
        const bool current = std::any_of(peers.begin(), peers.end(), [&](const TrustedPeer& p) {
            return p.id == receiver.id && p.name == receiver.name && p.model == receiver.model;
        });
        if (!current) trust_->add(*pc_->remoteKey(), receiver);
    }
    if (options_.controlMode) pc_->send(Control::ControlMode{*options_.controlMode});
    if (options_.diagnostics) {
        // The flag must be up before closeWhenDone() can run further down, or the connection would
        // close before the answer came.
        awaitingDiagnostics_ = true;
        pc_->send(Control::RequestDiagnostics{});
        diagnosticsTimer_ = MainQueue::get()->after(
            diagnosticsTimeout, weakly(shared_from_this(), [](Sender& s) { s.diagnosticsMissing(); }));
    }
    sendRequests();
    if (!options_.stream) {
        // Closes at once if nothing was asked for; otherwise the last answer, or a timeout, closes
        // the connection.
        closeWhenDone();
        return;
    }
    auto made = Streamer::make(*options_.stream, pc_);
    if (auto* why = std::get_if<std::string>(&made)) {
        // A set failure_ outweighs the accept in closed(), so a stream that cannot be set up ends
        // as failed although the receiver agreed.
        failure_ = *why;
        pc_->close();
        return;
    }
    streamer_ = std::get<std::shared_ptr<Streamer>>(made);
    // The Sender owns the streamer and the streamer owns this callback, so a strong pointer here
    // would keep both alive forever. The hop brings stop() onto the main queue.
    streamer_->onSourceEnded = [weak = weak_from_this(), main = MainQueue::get()] {
        main->async([weak] {
            if (auto s = weak.lock()) s->stop();
        });
    };
    if (options_.sentLog) {
        sentLog_.open(*options_.sentLog, std::ios::trunc);
        // 17 significant digits are enough to read any double back unchanged.
        sentLog_.precision(17);
    }
    // Writes one line per report: the timestamp and, if known, the position after a space, such as
    // "0.5 12". Statistics and log file are touched on the main queue only, so they need no lock.
    streamer_->onSent = [weak = weak_from_this(), main = MainQueue::get()](Seconds timestamp, Seconds at,
                                                                           std::optional<long> position) {
        main->async([weak, timestamp, at, position] {
            auto s = weak.lock();
            if (!s) return;
            s->stats_.sent(timestamp, at);
            // Not open when no log was asked for, and closed again by end(). Reports that arrive
            // after the end still count in the statistics but are no longer written.
            if (!s->sentLog_.is_open()) return;
            s->sentLog_ << timestamp;
            if (position) s->sentLog_ << ' ' << *position;
            s->sentLog_ << '\n';
        });
    };
    // Started only now that both callbacks are in place, so the first picture sent is counted as
    // well.
    streamer_->start();
    if (options_.ping) pc_->send(Control::Ping{*options_.ping});
    // Shows the settings the streamer reports, not the ones passed in through the options.
    const StreamSettings& sent = streamer_->settings();
    status(L("Sende %@", std::to_string(sent.width) + "x" + std::to_string(sent.height) + " " +
                             toString(sent.codec) + " @ " + std::to_string(sent.fps)));
    // The time runs from the start of the stream, so connecting and pairing do not use it up.
    if (options_.seconds)
        stopTimer_ = MainQueue::get()->after(*options_.seconds, weakly(shared_from_this(), [](Sender& s) { s.stop(); }));
}

void Sender::diagnosticsArrived(const Control::Diagnostics& answer) {
    // Ignores an answer nobody asked for or one that comes after the timeout. Past this line
    // options_.diagnostics has a value, because the flag is raised only where it is set.
    if (!awaitingDiagnostics_) return;
    awaitingDiagnostics_ = false;
    diagnosticsTimer_.cancel();
    for (const auto& line : diagnosticsLines(answer, *options_.diagnostics)) status(line);
    closeWhenDone();
}

void Sender::sendRequests() {
    if (options_.requests.empty()) return;
    for (const auto& request : options_.requests) pc_->send(request);
    // The receiver answers on one queue in order, so its pong comes after
    // every answer to the requests before it.
    awaitingRequests_ = true;
    pc_->send(Control::Ping{requestsPing});
    requestsTimer_ = MainQueue::get()->after(
        requestsTimeout, weakly(shared_from_this(), [](Sender& s) { s.requestsMissing(); }));
}

// Passes the flag by reference, so that answerMissing() can both test and clear it.
void Sender::requestsMissing() { answerMissing(awaitingRequests_, L("Keine Antwort auf die Steuerbefehle erhalten.")); }

void Sender::closeWhenDone() {
    // With diagnostics and requests both outstanding, the first answer leaves the connection open
    // for the second. Callers clear their own flag first. With a stream this never closes; stop()
    // does that.
    if (!options_.stream && !awaitingDiagnostics_ && !awaitingRequests_) pc_->close();
}

std::string Sender::levelsLine(const Control::RemoteLevels& levels) {
    auto twoPlaces = [](float v) {
        char text[32];
        // Rounds to two decimals, so 0.456 reads 0.46.
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>(v));
        return std::string(text);
    };
    return L("Werte des Empfängers: Helligkeit %@, Lautstärke %@", twoPlaces(levels.brightness),
             twoPlaces(levels.volume));
}

void Sender::diagnosticsMissing() { answerMissing(awaitingDiagnostics_, L("Keine Diagnose erhalten.")); }

// An answer that did not come in time is said; without a stream to go on
// with, it ends the connection as the sender's failure.
void Sender::answerMissing(bool& awaiting, const std::string& what) {
    if (!awaiting) return;
    awaiting = false;
    status(what);
    if (!options_.stream) {
        failure_ = what;
        pc_->close();
    }
}

std::vector<std::string> Sender::diagnosticsLines(const Control::Diagnostics& answer, std::size_t lastLines) {
    std::vector<std::string> log;
    // A final line break adds no empty line: for "a\nb\n" the start moves from 0 to 2 to 4, which
    // is the size, and the loop ends with two lines.
    for (std::size_t begin = 0; begin < answer.log.size();) {
        auto end = answer.log.find('\n', begin);
        if (end == std::string::npos) end = answer.log.size();
        log.push_back(answer.log.substr(begin, end - begin));
        begin = end + 1;
    }
    std::vector<std::string> out{L("Diagnose: Log %@ Bytes, %@ Absturzberichte", std::to_string(answer.log.size()),
                                   std::to_string(answer.crashes.size()))};
    // Starts at the first of the last lines: with 5 lines and lastLines 2 that is index 3. The
    // comparison comes first because the unsigned subtraction would wrap around for a shorter log.
    for (std::size_t i = log.size() > lastLines ? log.size() - lastLines : 0; i < log.size(); ++i)
        out.push_back("  " + printable(log[i]));
    for (const auto& crash : answer.crashes) {
        // Each report starts with "=== " and its file name on a line of its own.
        std::string name = crash.substr(0, crash.find('\n'));
        if (name.starts_with("=== ")) name.erase(0, 4);
        out.push_back(L("Absturzbericht: %@", printable(name)));
    }
    return out;
}

void Sender::stop() {
    stopTimer_.cancel();
    // Stopping before any verdict counts as a failure. After an accept nothing is recorded, so
    // ending a running stream still reports accepted. A reason set earlier is kept.
    if (!accepted_ && !rejected_ && !failure_) failure_ = L("Abgebrochen");
    if (streamer_) streamer_->stop();
    // With a connection the end is reported from closed(); without one no close event will come,
    // so it is reported right here.
    if (pc_) pc_->close();
    else end(Outcome::failed, failure_.value_or(L("Abgebrochen")));
}

void Sender::closed(std::error_code error) {
    if (streamer_) streamer_->stop();
    stopTimer_.cancel();
    diagnosticsTimer_.cancel();
    if (awaitingDiagnostics_) {
        // What was asked for did not come: that is no success.
        awaitingDiagnostics_ = false;
        status(L("Keine Diagnose erhalten."));
        // The first reason wins: an earlier failure explains the end better than the missing
        // answer that followed from it.
        if (!failure_) failure_ = L("Keine Diagnose erhalten.");
    }
    // The connection hands the receiver's bye on as a normal end.
    if (onMessage && !error && !ended_) onMessage(Control::Bye{});
    if (pairing_) pairing_->cancel();
    // The order decides the outcome. An accept counts only if this side noted no failure, and a
    // refusal comes before a failure. The connection's own error is used when none of them was
    // recorded.
    if (accepted_ && !failure_) end(Outcome::accepted, accepted_->name);
    else if (rejected_) end(Outcome::rejected, *rejected_);
    else if (failure_) end(Outcome::failed, *failure_);
    else end(Outcome::failed, error ? error.message() : L("Der Empfänger hat die Verbindung beendet."));
}

void Sender::end(Outcome outcome, const std::string& detail) {
    if (ended_) return;
    // Set before the callback runs, so that a handler calling stop() cannot cause a second report.
    ended_ = true;
    // Written out once, before whoever waits for the end reads it.
    if (sentLog_.is_open()) sentLog_.close();
    if (onEnded) onEnded(outcome, detail);
}

void Sender::status(const std::string& line) {
    if (onStatus) onStatus(line);
}

}  // namespace quorvel
