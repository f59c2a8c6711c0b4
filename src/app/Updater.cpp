#include "app/Updater.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>

#include "app/DebianPackage.h"
#include "app/DebianVersion.h"
#include "app/HttpsFetch.h"
#include "app/PackageKitInstaller.h"
#include "app/PackageSignature.h"
#include "app/UpdateFeed.h"
#include "base/Bundle.h"
#include "base/SharedInstance.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Time.h"
#include "platform/dispatch/Weak.h"
#include "settings/Defaults.h"
#include "base/Log.h"

namespace quorvel {

namespace {

constexpr const char* autoCheckKey = "updateAutoCheck";
constexpr const char* lastCheckKey = "updateLastCheck";  // seconds since 1970
// A scheduled check waits this long after the launch, so that starting the
// program does not compete with the network for its first seconds.
constexpr Seconds launchDelay = 10;
constexpr const char* errorDomain = "Quorvel.Update";

// Failure codes for the log line. The two that are not failures
// (Updater::noUpdateFound, Updater::userCancelled) are never logged.
enum Code : int { feedUnreachable = 2001, feedInvalid = 2002, downloadFailed = 3001, packageRefused = 3002,
                  installFailed = 4001 };

SharedInstance<Updater>& sharedUpdater() {
    static auto& instance = *new SharedInstance<Updater>();
    return instance;
}

std::filesystem::path defaultCacheDir() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "Quorvel" / "Updates";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".cache" / "Quorvel" / "Updates";
    return {};
}

}  // namespace

// What one check found out, handed from the update queue to the main queue.
struct Updater::Finding {
    std::optional<UpdateItem> item;
    int code = 0;  // 0: a newer version was found (or installed); else why not
    std::string description;
    std::string installedVersion;  // installed: the package's own version text
};

namespace {

// Why the package's own control data rules it out, if it does; when it
// passes, `ownVersion` is the package's own version text.
std::optional<std::string> refusedControl(const std::filesystem::path& package, const UpdaterConfig& config,
                                          const DebianVersion& current, const UpdateItem& item,
                                          std::string& ownVersion) {
    auto read = DebianPackage::readControl(package);
    if (auto* why = std::get_if<std::string>(&read)) return *why;
    const auto& control = std::get<DebianPackage::Control>(read);
    if (control.package != config.packageName)
        return "Paket heißt " + control.package + " statt " + config.packageName;
    const auto own = DebianVersion::parse(control.version);
    if (!own) return "Paketversion unlesbar: " + control.version;
    if (!(current < *own))
        return "Paket hat Version " + control.version + ", nicht neuer als " + config.currentVersion;
    if (!(*own == item.version))
        return "Paket hat Version " + control.version + " statt " + item.versionText;
    ownVersion = control.version;
    return std::nullopt;
}

void logFailure(const Updater::Finding& f) {
    if (f.code == 0 || f.code == Updater::noUpdateFound || f.code == Updater::userCancelled) return;
    Log::info("Update-Suche fehlgeschlagen: " + std::string(errorDomain) + " " + std::to_string(f.code) + " " +
              f.description);
}

}  // namespace

UpdaterConfig UpdaterConfig::fromBuild() {
    UpdaterConfig c;
    c.feedURL = QUORVEL_UPDATE_FEED;
    c.publicKey = QUORVEL_UPDATE_KEY;
    c.currentVersion = QUORVEL_PACKAGE_VERSION;
    c.cacheDir = defaultCacheDir();
    c.install = PackageKitInstaller::install;
    return c;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
    if (!config_.defaults) config_.defaults = Defaults::standard();
    if (!config_.install) config_.install = PackageKitInstaller::install;
}

Updater::~Updater() { schedule_.cancel(); }

std::shared_ptr<Updater> Updater::make(UpdaterConfig config) {
    return std::shared_ptr<Updater>(new Updater(std::move(config)));
}

std::shared_ptr<Updater> Updater::shared() {
    return sharedUpdater().get([] { return make(UpdaterConfig::fromBuild()); });
}

void Updater::useShared(std::shared_ptr<Updater> updater) { sharedUpdater().use(std::move(updater)); }

bool Updater::configured() { return !std::string_view(QUORVEL_UPDATE_FEED).empty(); }

bool Updater::isConfigured() const { return !config_.feedURL.empty(); }

std::optional<std::chrono::system_clock::time_point> Updater::lastCheck() const {
    auto value = config_.defaults->object(lastCheckKey);
    if (!value || !value->is_number()) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(value->get<double>())));
}

bool Updater::autoCheck() const {
    auto value = config_.defaults->object(autoCheckKey);
    return !value || !value->is_boolean() || value->get<bool>();
}

void Updater::setAutoCheck(bool on) {
    if (on == autoCheck()) return;
    config_.defaults->setBool(autoCheckKey, on);
    if (started_) scheduleNext();
}

void Updater::start() {
    if (!isConfigured() || started_) return;
    started_ = true;
    scheduleNext();
}

void Updater::scheduleNext() {
    schedule_.cancel();
    if (!autoCheck()) return;
    Seconds delay = launchDelay;
    if (auto last = lastCheck()) {
        const auto due = *last + (lastFailed_ ? retryAfterFailure : checkInterval);
        Seconds wait = std::chrono::duration<double>(due - Time::wall()).count();
        delay = std::max(delay, wait);
    }
    schedule_ = MainQueue::get()->after(delay, weakly(shared_from_this(), [](Updater& self) {
        if (!self.running_) self.run(false);
    }));
}

void Updater::check() {
    if (!started_) return;
    userWaiting_ = true;
    if (!running_) run(false);
}

void Updater::install() {
    if (!started_) return;
    if (running_) {
        installAsked_ = true;
        return;
    }
    userWaiting_ = true;
    run(true);
}

void Updater::run(bool installing) {
    running_ = true;
    schedule_.cancel();
    // A thread of its own: the installer may wait for the user's
    // authorisation for many minutes, and the download of a package for
    // several, which must not hold a thread of the pool every queue shares.
    std::thread([weak = weak_from_this(), config = config_, installing] {
        Finding finding = Updater::search(config, installing);
        MainQueue::get()->async([weak, finding = std::move(finding), installing] {
            if (auto self = weak.lock()) self->finished(finding, installing);
        });
    }).detach();
}

void Updater::finished(const Finding& finding, bool installing) {
    running_ = false;
    config_.defaults->setObject(lastCheckKey, std::chrono::duration<double>(Time::wall().time_since_epoch()).count());
    lastFailed_ = finding.code != 0 && finding.code != noUpdateFound && finding.code != userCancelled;
    if (installing && finding.code == 0 && finding.item) {
        // What runs now is still the old program, but the installed version
        // is no longer an update: never offer or install it a second time.
        config_.currentVersion = finding.installedVersion;
        availableVersion_.reset();
    } else if (finding.item) {
        if (!availableVersion_ || *availableVersion_ != finding.item->displayVersion)
            Log::info("Update gefunden: " + finding.item->displayVersion + " (" + finding.item->versionText + ")");
        availableVersion_ = finding.item->displayVersion;
    } else if (finding.code == noUpdateFound) {
        availableVersion_.reset();
    }
    logFailure(finding);
    const bool answered = userWaiting_;
    if (userWaiting_) {
        userWaiting_ = false;
        answer(finding, installing);
    }
    if (installAsked_) {
        installAsked_ = false;
        if (availableVersion_) {
            install();
        } else if (!answered) {
            // The check that ran meanwhile found nothing to install: say so, once.
            answer(finding, false);
        }
    }
    if (!running_) scheduleNext();
    if (onChange) onChange();
}

void Updater::answer(const Finding& f, bool installing) {
    if (!onAnswer) return;
    Answer a;
    if (f.code == 0 && f.item) {
        a.kind = installing ? Answer::Kind::installed : Answer::Kind::offered;
        a.version = f.item->displayVersion;
    } else if (f.code == noUpdateFound) {
        a.kind = Answer::Kind::upToDate;
    } else if (f.code == userCancelled) {
        a.kind = Answer::Kind::cancelled;
    } else {
        a.kind = Answer::Kind::failed;
        a.reason = f.description;
    }
    onAnswer(a);
}

Updater::Finding Updater::search(const UpdaterConfig& config, bool installing) {
    Finding f;
    auto fail = [&](int code, std::string why) {
        f.code = code;
        f.description = std::move(why);
        return f;
    };
    auto current = DebianVersion::parse(config.currentVersion);
    if (!current) return fail(feedInvalid, "eigene Version unlesbar: " + config.currentVersion);

    HttpsResult feed = httpsGet({config.feedURL, UpdateFeed::maxFeedBytes, config.caFile, std::nullopt, 60});
    if (!feed.ok) return fail(feedUnreachable, feed.error);
    auto parsed = UpdateFeed::parse(feed.body);
    if (auto* why = std::get_if<std::string>(&parsed)) return fail(feedInvalid, *why);
    auto item = UpdateFeed::newest(std::get<std::vector<UpdateItem>>(parsed), *current);
    if (!item) return fail(noUpdateFound, "kein neueres Paket");
    f.item = item;
    if (!installing) return f;

    if (config.cacheDir.empty()) return fail(downloadFailed, "kein Ordner für Downloads");
    std::error_code ec;
    std::filesystem::create_directories(config.cacheDir, ec);
    // The file name is ours: the version text passed the version check, whose
    // characters cannot leave the folder.
    const auto package = config.cacheDir / ("quorvel-empfaenger_" + item->versionText + ".deb");
    const auto partial = config.cacheDir / ("quorvel-empfaenger_" + item->versionText + ".deb.part");
    std::filesystem::remove(partial, ec);
    std::filesystem::remove(package, ec);
    HttpsResult download = httpsGet({item->url, item->length, config.caFile, partial, 600});
    if (!download.ok) {
        std::filesystem::remove(partial, ec);
        return fail(downloadFailed, download.error);
    }
    if (auto why = PackageSignature::check(partial, item->length, item->signature, config.publicKey)) {
        std::filesystem::remove(partial, ec);
        return fail(packageRefused, *why);
    }
    // The signature covers the bytes, not the feed's word on which version
    // they are: an older signed package under a newer version text would
    // otherwise be installed as an update.
    if (auto why = refusedControl(partial, config, *current, *item, f.installedVersion)) {
        std::filesystem::remove(partial, ec);
        return fail(packageRefused, *why);
    }
    std::filesystem::rename(partial, package, ec);
    if (ec) return fail(downloadFailed, "Paket nicht ablegbar: " + ec.message());
    Log::info("Update wird installiert: " + item->displayVersion);
    auto outcome = config.install(package);
    switch (outcome.kind) {
    case PackageKitInstaller::Outcome::Kind::installed: return f;
    case PackageKitInstaller::Outcome::Kind::cancelled: return fail(userCancelled, outcome.detail);
    case PackageKitInstaller::Outcome::Kind::failed: break;
    }
    return fail(installFailed, outcome.detail);
}

}  // namespace quorvel
