#pragma once
// The program's side of updating itself. The program ships as a Debian
// package; a build may name an update feed (an RSS document on an HTTPS
// server) and the Ed25519 key that signs its packages. Scheduled checks only
// offer a newer version quietly (`availableVersion`); the user's own check
// answers (onAnswer): up to date, failed and why, or the version on offer.
// Installing it downloads the package, verifies its length and signature,
// reads the package's own name and version (they must be the feed's, and
// newer than this program's), and only then hands it to the system's
// package installer, which asks for authorisation. The network and the installer are waited for on a thread of
// the updater's own, never on the shared queues. A build without a feed never
// touches the network.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/PackageKitInstaller.h"
#include "platform/dispatch/Queue.h"

namespace quorvel {

class Defaults;

// Where the updater looks and what it trusts. The defaults come from the
// build (Bundle) and the user's cache folder; tests replace them.
struct UpdaterConfig {
    std::string feedURL;                 // empty: not configured
    std::string publicKey;               // Base64 of the raw 32-byte Ed25519 key
    std::string currentVersion;          // this program's version, as Debian compares it
    std::string packageName = "quorvel-empfaenger";  // what an update's package must call itself
    std::string caFile;                  // empty: the system's certificate authorities
    std::filesystem::path cacheDir;      // downloaded packages, nothing is written elsewhere
    std::shared_ptr<Defaults> defaults;  // autoCheck and lastCheck; the standard store when null
    // Hands a verified package to the installer: PackageKit over the system bus by default.
    std::function<PackageKitInstaller::Outcome(const std::filesystem::path& package)> install;

    static UpdaterConfig fromBuild();
};

class Updater : public std::enable_shared_from_this<Updater> {
public:
    // Results that are not failures: no newer version, the user cancelled.
    static constexpr int noUpdateFound = 1001;
    static constexpr int userCancelled = 4007;
    static constexpr std::chrono::hours checkInterval{24};
    // A scheduled check that failed (no network, a broken feed) is tried
    // again this much later instead of a day later.
    static constexpr std::chrono::hours retryAfterFailure{1};

    // What the user's own check or installation came to, for the dialog.
    struct Answer {
        enum class Kind { upToDate, failed, offered, installed, cancelled };
        Kind kind = Kind::upToDate;
        std::string version;  // offered, installed: the display version
        std::string reason;   // failed: why, as the log has it
    };

    static std::shared_ptr<Updater> make(UpdaterConfig config);
    static std::shared_ptr<Updater> shared();
    static void useShared(std::shared_ptr<Updater> updater);  // tests

    // The build names a feed address.
    static bool configured();
    // This updater has a feed (the build's, or a test's).
    bool isConfigured() const;

    void start();    // once at launch, main thread; nothing when unconfigured
    // The user's check: looks for a newer version and answers. A click while
    // a check runs waits for that one and answers with its outcome.
    void check();
    // The user's "Installieren" on the version on offer: downloads, verifies,
    // installs, and answers. Once installed the offer is withdrawn and that
    // version counts as this program's own.
    void install();

    std::optional<std::string> availableVersion() const { return availableVersion_; }
    // The version counted as this program's own: the build's, or, once an
    // update is installed, what that package says it is.
    const std::string& currentVersion() const { return config_.currentVersion; }
    std::optional<std::chrono::system_clock::time_point> lastCheck() const;
    bool autoCheck() const;
    void setAutoCheck(bool on);

    // Main queue, after availableVersion or lastCheck changed.
    std::function<void()> onChange;
    // Main queue, once for each check or installation the user asked for.
    std::function<void(const Answer&)> onAnswer;

    ~Updater();

    struct Finding;

private:
    explicit Updater(UpdaterConfig config);
    void scheduleNext();
    void run(bool installing);
    void finished(const Finding& finding, bool installing);
    void answer(const Finding& finding, bool installing);
    // The whole check on the updater's thread: the feed, and for an
    // installation the download, its verification and the installer.
    static Finding search(const UpdaterConfig& config, bool installing);

    UpdaterConfig config_;
    Timer schedule_;
    std::optional<std::string> availableVersion_;
    bool started_ = false;
    bool running_ = false;       // a check or an installation is under way
    bool userWaiting_ = false;   // the user asked and gets the running one's answer
    bool installAsked_ = false;  // the user asked to install while a check ran
    bool lastFailed_ = false;    // the last check failed: try again soon
};

}  // namespace quorvel
