#include "session/AudioPlayer.h"

namespace quorvel {

namespace {
// Until the PulseAudio output lands: an output that plays nothing.
class SilentOutput final : public AudioOutput {
public:
    std::optional<std::string> start() override { return std::nullopt; }
    void stop() override {}
    void schedule(std::vector<float>, Completion done) override {
        if (done) done();
    }
    void setOnConfigurationChange(std::function<void()>) override {}
};
}  // namespace

std::shared_ptr<AudioPlayer> AudioPlayer::make() { return make(std::make_shared<SilentOutput>()); }

std::shared_ptr<AudioPlayer> AudioPlayer::make(std::shared_ptr<AudioOutput> output) {
    return std::shared_ptr<AudioPlayer>(new AudioPlayer(std::move(output)));
}

AudioPlayer::AudioPlayer(std::shared_ptr<AudioOutput> output) : output_(std::move(output)) {}

AudioPlayer::~AudioPlayer() = default;

void AudioPlayer::start() {}
void AudioPlayer::stop() {}
void AudioPlayer::enqueue(std::span<const std::uint8_t>) {}

std::int64_t AudioPlayer::queued() const {
    std::lock_guard guard(lock_);
    return queued_;
}

}  // namespace quorvel
