// The development sender: a stand-in for the sending program, for demos and
// whole-program tests. It connects to a receiver (by address or found by
// browsing), introduces itself, pairs when asked to (the code is shown here
// and confirmed by typing it, or at once with --confirm), reports the
// receiver's accept or reject and, with --stream, sends a picture.
//
// Exit status: 0 accepted, 2 rejected, 1 no connection or broken off,
// 64 unusable options.

extern "C" {
#include <libavutil/log.h>
}
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "ReceiverFinder.h"
#include "Sender.h"
#include "SenderOptions.h"
#include "Streamer.h"
#include "discovery/AvahiDnsSd.h"
#include "base/Files.h"
#include "base/Uuid.h"
#include "platform/dispatch/MainQueue.h"
#include "session/InputEventText.h"
#include "settings/Loc.h"
#include "system/SystemInfo.h"
#include "trust/Trust.h"

using namespace quorvel;

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

// The sender's own installation id, kept beside its identity; none when it
// cannot be kept.
std::optional<std::string> storedID(const std::filesystem::path& trustDir) {
    const auto file = trustDir / "sender-id";
    std::string id;
    if (std::ifstream in(file); in && std::getline(in, id) && !id.empty()) return id;
    id = Uuid::random();
    if (!Files::replaceAtomically(file, id + "\n", 0600)) return std::nullopt;
    return id;
}

// Why nothing can be written in `dir`, in the system's words (a full disk
// says "No space left on device").
std::string writeProblem(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec.message();
    const auto probe = dir / ".write-test";
    std::FILE* file = std::fopen(probe.c_str(), "w");
    if (!file) return std::strerror(errno);
    const bool written = std::fputs("x\n", file) >= 0 && std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    const int code = errno;
    std::fclose(file);
    std::filesystem::remove(probe, ec);
    return written ? std::string("unbekannter Grund") : std::strerror(code);
}

int exitCode(Sender::Outcome outcome) {
    switch (outcome) {
        case Sender::Outcome::accepted: return 0;
        case Sender::Outcome::rejected: return 2;
        case Sender::Outcome::failed: return 1;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::cout << SenderOptions::usage();
        return 0;
    }
    auto parsed = SenderOptions::parse(arguments);
    if (auto* why = std::get_if<std::string>(&parsed)) {
        std::cerr << *why << "\n\n" << SenderOptions::usage();
        return 64;
    }
    const SenderOptions options = std::get<SenderOptions>(parsed);
    // The encoders' banners would drown the sender's own lines.
    av_log_set_level(AV_LOG_ERROR);

    // Interrupts are taken by one thread of their own, which says bye first.
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);

    auto trust = std::make_shared<Trust>(options.trustDir);
    if (!trust->identity()) {
        std::cerr << "Keine Identität in " << options.trustDir << "\n";
        return 1;
    }
    // A key or id that is not kept would make every run a stranger to the
    // receivers it has paired with: better to stop and say why.
    const auto id = options.id ? options.id : storedID(options.trustDir);
    if (!id || !std::filesystem::exists(options.trustDir / Trust::identityFileName)) {
        say(L("Schlüsselordner %@ nicht beschreibbar: %@", options.trustDir.string(), writeProblem(options.trustDir)));
        return 1;
    }
    DeviceInfo me = SystemInfo::deviceInfo(*id);
    if (options.name) me.name = *options.name;
    if (options.model) me.model = *options.model;
    me.receiverOnly.reset();  // this one sends

    auto sender = Sender::make(options, me, trust);
    std::promise<int> done;
    sender->onStatus = say;
    sender->onInput = [](const InputEvent& event) { say(L("Eingabe: %@", describe(event))); };
    if (options.printMessages)
        sender->onMessage = [](const Control& message) {
            if (auto json = message.encode()) say("<< " + *json);
        };
    sender->onCode = [&options](const std::string& code) {
        say(L("Kopplungscode: %@", code));
        if (!options.confirm) say(L("Stimmt er mit dem Code des Empfängers überein? Code eingeben oder n zum Ablehnen."));
    };
    sender->onEnded = [&done, &sender, &options](Sender::Outcome outcome, const std::string& detail) {
        switch (outcome) {
            case Sender::Outcome::accepted: say(L("Fertig: angenommen von %@", detail)); break;
            case Sender::Outcome::rejected: say(L("Fertig: abgelehnt: %@", detail)); break;
            case Sender::Outcome::failed: say(L("Fertig: fehlgeschlagen: %@", detail)); break;
        }
        if (options.stats) say(sender->stats().line());
        if (auto streamer = sender->streamer()) {
            auto c = streamer->counts();
            say(L("Gesendet: %@ Bilder, davon %@ Schlüsselbilder, %@ ausgelassen", std::to_string(c.frames),
                  std::to_string(c.keyframes), std::to_string(c.skipped)));
        }
        done.set_value(exitCode(outcome));
    };

    auto main = MainQueue::get();
    std::shared_ptr<ReceiverFinder> finder;
    main->async([&] {
        if (options.host) {
            sender->connect(*options.host, options.port);
            return;
        }
        say(L("Suche Empfänger …"));
        finder = ReceiverFinder::find(AvahiDnsSd::make(), options.browseName, me.id, options.browseTimeout,
                                      [&](std::optional<DiscoveredPeer> peer) {
                                          if (!peer) {
                                              say(L("Kein Empfänger gefunden."));
                                              done.set_value(1);
                                              return;
                                          }
                                          sender->connect(*peer);
                                      });
    });

    // Typed answers to the pairing question.
    std::thread([main, weak = std::weak_ptr<Sender>(sender)] {
        std::string line;
        while (std::getline(std::cin, line))
            main->async([weak, line] {
                if (auto s = weak.lock()) s->typed(line);
            });
    }).detach();
    std::thread([main, interrupts, weak = std::weak_ptr<Sender>(sender)] {
        int signal = 0;
        sigwait(&interrupts, &signal);
        main->async([weak] {
            if (auto s = weak.lock()) s->stop();
        });
        // A second interrupt does not wait for the bye.
        sigwait(&interrupts, &signal);
        std::_Exit(130);
    }).detach();

    const int code = done.get_future().get();
    std::cout.flush();
    // The threads above may still be blocked in their reads.
    std::_Exit(code);
}
