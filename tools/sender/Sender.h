#pragma once
// The sending side of one connection to a receiver, as the sending program
// plays it: connect as initiator, introduce itself with hello, pair as
// initiator when the receiver asks for it (the code shown to the user, who
// confirms it), then take the receiver's accept or reject. After an accept it
// streams when told to, answering keyframe requests, and says bye when the
// time is up or it is stopped.
//
//   connect ─ready─▶ hello ─▶ pairStart? ─▶ pairing (code, confirm) ─┐
//                          └──────────────────────────────────────────┴▶ accept ─▶ stream … bye
//                                                                      └▶ reject ─▶ end
//
// Main queue only; the connection's callbacks hop there.

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SenderOptions.h"
#include "StreamStats.h"
#include "discovery/DiscoveredPeer.h"
#include "platform/dispatch/Queue.h"
#include "protocol/Control.h"

namespace quorvel {

class PeerConnection;
class Pairing;
class Streamer;
class Trust;

class Sender : public std::enable_shared_from_this<Sender> {
public:
    enum class Outcome {
        accepted,  // the receiver took the sender (and it streamed, when asked to)
        rejected,  // the receiver refused it; the detail is its reason
        failed,    // no connection, or it broke off; the detail says why
    };

    static std::shared_ptr<Sender> make(SenderOptions options, DeviceInfo me, std::shared_ptr<Trust> trust);
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Set before connect.
    std::function<void(const std::string& line)> onStatus;  // progress for the user
    std::function<void(const std::string& code)> onCode;    // the code to compare
    std::function<void(Outcome, const std::string& detail)> onEnded;  // once
    std::function<void(const InputEvent& event)> onInput;           // the receiver's keyboard and mouse
    // Every control message of the receiver outside pairing, bye included.
    std::function<void(const Control&)> onMessage;

    // The receiver as browsing found it.
    void connect(const DiscoveredPeer& receiver);
    // A receiver at this address, of which nothing else is known.
    void connect(const std::string& host, std::uint16_t port);

    // The user confirms that both computers show the same code.
    void confirm();
    // What the user typed: the code confirms it, "n" declines; anything else
    // is reported and ignored.
    void typed(const std::string& text);
    // Says bye and ends (an interrupt, or the streaming time is up).
    void stop();

    const std::shared_ptr<PeerConnection>& connection() const { return pc_; }
    const std::shared_ptr<Pairing>& pairing() const { return pairing_; }
    const std::shared_ptr<Streamer>& streamer() const { return streamer_; }
    // The receiver as its accept described it.
    const std::optional<DeviceInfo>& receiver() const { return accepted_; }
    const StreamStats& stats() const { return stats_; }

    // How long the receiver has to answer a diagnostics request.
    static constexpr Seconds diagnosticsTimeout = 10;
    // What the user reads of a diagnostics answer: a summary, the log's
    // last `lastLines` lines and the names of the crash reports, without
    // the control characters a terminal would act on.
    static std::vector<std::string> diagnosticsLines(const Control::Diagnostics& answer, std::size_t lastLines);
    // How long the receiver has to answer the control requests.
    static constexpr Seconds requestsTimeout = 10;
    // What the user reads of the receiver's levels.
    static std::string levelsLine(const Control::RemoteLevels& levels);

private:
    Sender(SenderOptions options, DeviceInfo me, std::shared_ptr<Trust> trust);

    void ready(std::shared_ptr<PeerConnection> pc);
    void controlArrived(const Control& message);
    void pairingMessage(const Control& message);
    void pairingFinished(bool success);
    void acceptArrived(const Control::Accept& accept);
    void diagnosticsArrived(const Control::Diagnostics& answer);
    void diagnosticsMissing();
    void sendRequests();
    void requestsMissing();
    void answerMissing(bool& awaiting, const std::string& what);
    void closeWhenDone();
    void closed(std::error_code error);
    void end(Outcome outcome, const std::string& detail);
    void status(const std::string& line);
    DeviceInfo receiverInfo() const;

    const SenderOptions options_;
    const DeviceInfo me_;
    const std::shared_ptr<Trust> trust_;
    DiscoveredPeer target_;
    std::shared_ptr<PeerConnection> pc_;
    std::shared_ptr<Pairing> pairing_;
    bool paired_ = false;  // in this connection
    bool codeShown_ = false;
    std::optional<DeviceInfo> accepted_;
    std::optional<std::string> rejected_;
    std::shared_ptr<Streamer> streamer_;
    std::optional<std::string> failure_;  // why the sender ended the connection itself
    Timer stopTimer_;
    Timer diagnosticsTimer_;  // armed while a diagnostics answer is awaited
    bool awaitingDiagnostics_ = false;
    Timer requestsTimer_;  // armed while the answers to the control requests are awaited
    bool awaitingRequests_ = false;
    bool ended_ = false;
    StreamStats stats_;
    std::ofstream sentLog_;
};

}  // namespace quorvel
