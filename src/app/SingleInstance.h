#pragma once
// One receiver per user: a second one would advertise the same id a second
// time (under "Name #2") and fight over the sessions. The first launch holds
// a lock file in the user's runtime folder and listens on a local socket
// beside it; a later launch finds the lock taken, asks the running one over
// the socket to show its status window, and ends. A launch with --quit only
// passes its request on and never becomes the receiver itself.
//
//   $XDG_RUNTIME_DIR/quorvel-empfaenger.lock   held while the receiver runs;
//                                              a dead holder's lock is taken over
//   $XDG_RUNTIME_DIR/quorvel-empfaenger.sock   "show\n" or "quit\n" from a later launch
//
// Main thread; needs the Qt application object.

#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;

namespace quorvel {

class SingleInstance {
public:
    enum class Outcome {
        first,      // this is the receiver; onRequest runs when another launch asks
        handedOver, // another one runs and was asked to show its window
        failed,     // another one holds the lock but could not be reached
    };
    enum class Request { show, quit };
    enum class Told {
        done,        // the running one took the request (for quit: and has ended)
        notRunning,  // nobody holds the lock
        failed,      // the holder could not be reached, or did not end
    };

    static constexpr const char* lockName = "quorvel-empfaenger.lock";
    static constexpr const char* socketName = "quorvel-empfaenger.sock";

    // `dir` empty: $XDG_RUNTIME_DIR, or Qt's runtime folder without it.
    explicit SingleInstance(QString dir = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Outcome claim(std::function<void(Request)> onRequest);
    // Passes `request` to the running receiver without becoming it; for
    // quit, waits up to `quitWaitMs` until it has let go of its lock.
    Told tell(Request request, int quitWaitMs = 10'000);
    // Lets go of the lock and the socket, so that a program started next
    // (a restart into an installed update) is the receiver. Also on destruction.
    void release();

    static QString defaultDir();

private:
    bool listen();
    bool askRunning(Request request) const;

    const QString dir_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
    std::function<void(Request)> onRequest_;
};

}  // namespace quorvel
