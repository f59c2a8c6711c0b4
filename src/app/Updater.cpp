#include "app/Updater.h"

#include "platform/SharedInstance.h"

namespace quorvel {

namespace {
SharedInstance<Updater>& sharedUpdater() {
    static auto& instance = *new SharedInstance<Updater>();
    return instance;
}
}  // namespace

UpdaterConfig UpdaterConfig::fromBuild() { return {}; }

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}
Updater::~Updater() = default;

std::shared_ptr<Updater> Updater::make(UpdaterConfig config) {
    return std::shared_ptr<Updater>(new Updater(std::move(config)));
}

std::shared_ptr<Updater> Updater::shared() {
    return sharedUpdater().get([] { return make(UpdaterConfig::fromBuild()); });
}

void Updater::useShared(std::shared_ptr<Updater> updater) { sharedUpdater().use(std::move(updater)); }

bool Updater::configured() { return !UpdaterConfig::fromBuild().feedURL.empty(); }

void Updater::start() {}
void Updater::check() {}

std::optional<std::chrono::system_clock::time_point> Updater::lastCheck() const { return std::nullopt; }
bool Updater::autoCheck() const { return true; }
void Updater::setAutoCheck(bool) {}

}  // namespace quorvel
