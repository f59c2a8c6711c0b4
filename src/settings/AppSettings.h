#pragma once
// The user's persisted choices. Every setting is loaded from the defaults
// store when the object is made and written back the moment it changes;
// there is no separate save. Only visibleAsDisplay, edgeSwitch, edgeSide and
// keyboardType are read by the receiver; the others are kept and persisted
// unchanged.
//
// Layer settings: the defaults store, the settings and the translations. It may
// use base, platform and protocol.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/InputSource.h"
#include "settings/AppLanguage.h"

namespace quorvel {

class Defaults;

// `auto_` is stored as "auto" (the word itself is taken by the language).
enum class ResolutionOption { auto_, balanced, saver, minimal };
enum class ColorMode { standard, smooth, full };
enum class Arrangement { extended, main, mirror };
enum class EdgeSide { left, right };
enum class AudioRoute { mac, remote, both };
// The local keyboard's shape as the user sets it; `auto_` leaves it to what
// the keyboard shows.
enum class KeyboardType { auto_, ansi, iso, jis };

template <>
struct RawValues<ResolutionOption> {
    static constexpr std::array<std::string_view, 4> names{"auto", "balanced", "saver", "minimal"};
};
template <>
struct RawValues<ColorMode> {
    static constexpr std::array<std::string_view, 3> names{"standard", "smooth", "full"};
};
template <>
struct RawValues<Arrangement> {
    static constexpr std::array<std::string_view, 3> names{"extended", "main", "mirror"};
};
template <>
struct RawValues<EdgeSide> {
    static constexpr std::array<std::string_view, 2> names{"left", "right"};
};
template <>
struct RawValues<AudioRoute> {
    static constexpr std::array<std::string_view, 3> names{"mac", "remote", "both"};
};
template <>
struct RawValues<KeyboardType> {
    static constexpr std::array<std::string_view, 4> names{"auto", "ansi", "iso", "jis"};
};

// The option's name for the user, translated.
std::string title(ResolutionOption option);
std::string title(KeyboardType type);
// The shape the user chose; none for `auto_`.
std::optional<KeyboardShape> chosenShape(KeyboardType type);

struct StreamSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool retina = false;
    bool operator==(const StreamSize&) const = default;
};

// The picture size to ask the sender for on a panel of panelW × panelH
// pixels. Scaled sizes are rounded down to even numbers, which encoders need.
// A panel height of 0 or less gives an empty size for `minimal`, which
// divides by it.
StreamSize streamSize(ResolutionOption option, std::int64_t panelW, std::int64_t panelH);

bool tenBit(ColorMode mode);

class AppSettings {
public:
    // Told the defaults key and the stored form of the new value, just
    // before the value changes.
    using Observer = std::function<void(std::string_view key, const nlohmann::json& value)>;
    using LanguageApplier = std::function<void(AppLanguage)>;

    // Registers the defaults that are true (and "audioRoute" = "remote") in
    // `d`'s registration domain, loads every setting and moves a single
    // remembered peer into the list. Setting `language` calls
    // `applyLanguage` afterwards, by default the shared translation tables.
    explicit AppSettings(std::shared_ptr<Defaults> d, LanguageApplier applyLanguage = nullptr);

    // The application's instance on the standard defaults, created on first use.
    static std::shared_ptr<AppSettings> shared();
    // Replaces the shared instance (tests); nullptr creates a fresh one on next use.
    static void useShared(std::shared_ptr<AppSettings> settings);

    void subscribe(Observer observer);

    ResolutionOption resolution() const { return resolution_; }
    ColorMode colorMode() const { return colorMode_; }
    bool lowLatency() const { return lowLatency_; }
    bool allowRemoteStart() const { return allowRemoteStart_; }
    bool visibleAsDisplay() const { return visibleAsDisplay_; }
    bool syncDisplaySleep() const { return syncDisplaySleep_; }
    bool autoReconnect() const { return autoReconnect_; }
    const std::string& lastPeerID() const { return lastPeerID_; }
    const std::string& lastPeerName() const { return lastPeerName_; }
    const std::vector<std::string>& lastPeerIDs() const { return lastPeerIDs_; }
    Arrangement arrangement() const { return arrangement_; }
    AudioRoute audioRoute() const { return audioRoute_; }
    bool useRemoteCamera() const { return useRemoteCamera_; }
    bool lendCamera() const { return lendCamera_; }
    bool resumeAfterSleep() const { return resumeAfterSleep_; }
    const std::string& resumePeerID() const { return resumePeerID_; }
    bool edgeSwitch() const { return edgeSwitch_; }
    EdgeSide edgeSide() const { return edgeSide_; }
    bool showMenuBarIcon() const { return showMenuBarIcon_; }
    AppLanguage language() const { return language_; }
    KeyboardType keyboardType() const { return keyboardType_; }
    // The connector of the display the user wants the picture on; empty:
    // the built-in panel, else the primary one.
    const std::string& pictureDisplay() const { return pictureDisplay_; }

    void setResolution(ResolutionOption value);
    void setColorMode(ColorMode value);
    void setLowLatency(bool value);
    void setAllowRemoteStart(bool value);
    void setVisibleAsDisplay(bool value);
    void setSyncDisplaySleep(bool value);
    void setAutoReconnect(bool value);
    void setLastPeerID(std::string value);
    void setLastPeerName(std::string value);
    void setLastPeerIDs(std::vector<std::string> value);
    void setArrangement(Arrangement value);
    void setAudioRoute(AudioRoute value);
    void setUseRemoteCamera(bool value);
    void setLendCamera(bool value);
    void setResumeAfterSleep(bool value);
    void setResumePeerID(std::string value);
    void setEdgeSwitch(bool value);
    void setEdgeSide(EdgeSide value);
    void setShowMenuBarIcon(bool value);
    void setLanguage(AppLanguage value);
    void setKeyboardType(KeyboardType value);
    void setPictureDisplay(std::string value);

private:
    template <class Field, class Value>
    void set(Field& field, const char* key, Value value);

    const std::shared_ptr<Defaults> d_;
    const LanguageApplier applyLanguage_;
    std::vector<Observer> observers_;

    // The main thread writes; input capture reads the edge settings and the
    // keyboard type from wherever its events arrive, so the plain values are
    // atomic. The texts
    // and the list are used on the main thread only.
    std::atomic<ResolutionOption> resolution_;
    std::atomic<ColorMode> colorMode_;
    std::atomic<bool> lowLatency_;
    std::atomic<bool> allowRemoteStart_;
    std::atomic<bool> visibleAsDisplay_;
    std::atomic<bool> syncDisplaySleep_;
    std::atomic<bool> autoReconnect_;
    std::string lastPeerID_;
    std::string lastPeerName_;
    std::vector<std::string> lastPeerIDs_;
    std::atomic<Arrangement> arrangement_;
    std::atomic<AudioRoute> audioRoute_;
    std::atomic<bool> useRemoteCamera_;
    std::atomic<bool> lendCamera_;
    std::atomic<bool> resumeAfterSleep_;
    std::string resumePeerID_;
    std::atomic<bool> edgeSwitch_;
    std::atomic<EdgeSide> edgeSide_;
    std::atomic<bool> showMenuBarIcon_;
    std::atomic<AppLanguage> language_;
    std::atomic<KeyboardType> keyboardType_;
    std::string pictureDisplay_;
};

}  // namespace quorvel
