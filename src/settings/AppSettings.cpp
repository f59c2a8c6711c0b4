/*
 * Loads the user's choices from the defaults store into memory and writes each change straight
 * back, and turns some of them into titles, a keyboard shape or a stream size. The constructor
 * registers defaults, reads the settings and fills the peer list if needed. After that the setters
 * go through the one template, set, which tells the observers, changes the field and stores the
 * value, in that order. Enumerations travel as their raw value strings, so renaming one of those
 * strings loses choices already stored.
 */
#include "settings/AppSettings.h"

#include <algorithm>
#include <cmath>

#include "base/SharedInstance.h"
#include "settings/Defaults.h"
#include "settings/Loc.h"

namespace quorvel {

using nlohmann::json;

// The German text itself is handed to L for translation. With no default case the compiler can
// warn when a new option lacks a title; the empty string after the switch is for values outside
// the enumeration.
std::string title(ResolutionOption option) {
    switch (option) {
        case ResolutionOption::auto_: return L("Automatisch (nativ, Retina)");
        case ResolutionOption::balanced: return L("Ausgewogen (75 %, Retina)");
        case ResolutionOption::saver: return L("Sparsam (50 %, ohne Retina)");
        case ResolutionOption::minimal: return L("Minimal (Full HD)");
    }
    return {};
}

std::string title(KeyboardType type) {
    switch (type) {
        case KeyboardType::auto_: return L("Automatisch");
        case KeyboardType::ansi: return L("ANSI (z. B. US)");
        case KeyboardType::iso: return L("ISO (z. B. deutsch, britisch)");
        case KeyboardType::jis: return L("JIS (japanisch)");
    }
    return {};
}

std::optional<KeyboardShape> chosenShape(KeyboardType type) {
    switch (type) {
        case KeyboardType::auto_: return std::nullopt;
        case KeyboardType::ansi: return KeyboardShape::ansi;
        case KeyboardType::iso: return KeyboardShape::iso;
        case KeyboardType::jis: return KeyboardShape::jis;
    }
    return std::nullopt;
}

StreamSize streamSize(ResolutionOption option, std::int64_t panelW, std::int64_t panelH) {
    const double w = static_cast<double>(panelW);
    const double h = static_cast<double>(panelH);
    // Takes half the wanted size, cuts the fraction and doubles the rest, so the result is even.
    // Balanced on 1366 × 768: 512.25 becomes 512 and then 1024, and 288 becomes 576. Callers must
    // therefore pass the size already multiplied by 0.5.
    auto even = [](double x) { return 2 * static_cast<std::int64_t>(std::trunc(x)); };
    switch (option) {
        case ResolutionOption::auto_: return {panelW, panelH, true};
        case ResolutionOption::balanced: return {even(w * 0.75 * 0.5), even(h * 0.75 * 0.5), true};
        case ResolutionOption::saver: return {even(w * 0.5 * 0.5), even(h * 0.5 * 0.5), false};
        case ResolutionOption::minimal: {
            if (panelH <= 0) return {0, 0, false};
            // Larger panels come down to 1080 lines and smaller ones are not scaled up. 2560 ×
            // 1600 gives 1728 × 1080, the width following the panel's proportions; 1366 × 768
            // stays as it is.
            const std::int64_t height = std::min<std::int64_t>(panelH, 1080);
            return {even(w * static_cast<double>(height) / h * 0.5), height, false};
        }
    }
    return {};
}

bool tenBit(ColorMode mode) { return mode != ColorMode::standard; }

namespace {

SharedInstance<AppSettings> gShared;

// The fallback serves both a missing entry and a stored word that names no case, such as one with
// different capitals. The store is left as it is in either case.
template <RawValueEnum E>
E loadEnum(const Defaults& d, const char* key, E fallback) {
    auto stored = d.stringForKey(key);
    return stored ? fromRawValue<E>(*stored).value_or(fallback) : fallback;
}

// The branch must be chosen at compile time, because rawValue does not exist for plain types.
// Without it, an enumeration would be turned into its number, which loadEnum could not read back
// as a name.
template <class Value>
json storedForm(const Value& value) {
    if constexpr (RawValueEnum<Value>) {
        return std::string(rawValue(value));
    } else {
        return value;
    }
}

}  // namespace

// A null store means the standard one. The stored language is only loaded here, not applied:
// applyLanguage_ runs from setLanguage alone.
AppSettings::AppSettings(std::shared_ptr<Defaults> d, LanguageApplier applyLanguage)
    : d_(d ? std::move(d) : Defaults::standard()),
      applyLanguage_(applyLanguage ? std::move(applyLanguage)
                                   : LanguageApplier([](AppLanguage l) { Loc::shared()->apply(l); })) {
    // Must come before the reads below, so that a switch the user has never touched, such as
    // edgeSwitch, loads as true. A key added here needs the same spelling as in its read and its
    // setter.
    d_->registerDefaults({{"visibleAsDisplay", true},
                          {"audioRoute", "remote"},
                          {"allowRemoteStart", true},
                          {"resumeAfterSleep", true},
                          {"edgeSwitch", true},
                          {"showMenuBarIcon", true}});

    resolution_ = loadEnum(*d_, "resolution", ResolutionOption::auto_);
    colorMode_ = loadEnum(*d_, "colorMode", ColorMode::standard);
    lowLatency_ = d_->boolForKey("lowLatency");
    allowRemoteStart_ = d_->boolForKey("allowRemoteStart");
    visibleAsDisplay_ = d_->boolForKey("visibleAsDisplay");
    syncDisplaySleep_ = d_->boolForKey("syncDisplaySleep");
    autoReconnect_ = d_->boolForKey("autoReconnect");
    lastPeerID_ = d_->stringForKey("lastPeerID").value_or("");
    lastPeerName_ = d_->stringForKey("lastPeerName").value_or("");
    lastPeerIDs_ = d_->stringArrayForKey("lastPeerIDs").value_or(std::vector<std::string>{});
    arrangement_ = loadEnum(*d_, "arrangement", Arrangement::mirror);
    audioRoute_ = loadEnum(*d_, "audioRoute", AudioRoute::remote);
    useRemoteCamera_ = d_->boolForKey("useRemoteCamera");
    lendCamera_ = d_->boolForKey("lendCamera");
    resumeAfterSleep_ = d_->boolForKey("resumeAfterSleep");
    resumePeerID_ = d_->stringForKey("resumePeerID").value_or("");
    edgeSwitch_ = d_->boolForKey("edgeSwitch");
    edgeSide_ = loadEnum(*d_, "edgeSide", EdgeSide::left);
    showMenuBarIcon_ = d_->boolForKey("showMenuBarIcon");
    language_ = loadEnum(*d_, "appLanguage", AppLanguage::system);
    keyboardType_ = loadEnum(*d_, "keyboardType", KeyboardType::auto_);
    pictureDisplay_ = d_->stringForKey("pictureDisplay").value_or("");

    // Older versions remembered a single peer; the list takes it over.
    if (lastPeerIDs_.empty() && !lastPeerID_.empty()) {
        // Written straight to the store instead of through set, since nobody can have subscribed
        // during construction. A list that already has entries is left alone.
        lastPeerIDs_ = {lastPeerID_};
        d_->setStringArray("lastPeerIDs", lastPeerIDs_);
    }
}

std::shared_ptr<AppSettings> AppSettings::shared() {
    return gShared.get([] { return std::make_shared<AppSettings>(Defaults::standard()); });
}

void AppSettings::useShared(std::shared_ptr<AppSettings> settings) { gShared.use(std::move(settings)); }

// An empty function is dropped because calling it in set would throw. Observers run in the order
// they subscribed and cannot be removed, so whatever they capture must live as long as these
// settings. They must not subscribe others while being called: the list would grow under the loop
// in set.
void AppSettings::subscribe(Observer observer) {
    if (observer) observers_.push_back(std::move(observer));
}

template <class Field, class Value>
void AppSettings::set(Field& field, const char* key, Value value) {
    // Made first, since the value is moved into the field below. During the observer calls the
    // getter still returns the old value: after setEdgeSide(EdgeSide::right) on a left setting,
    // observers get "right" while edgeSide() says left. An observer that sets the same setting
    // again is overwritten when the outer call goes on. Equal values are not filtered out; they
    // are reported and stored too.
    json stored = storedForm(value);
    for (const Observer& observer : observers_) observer(key, stored);
    field = std::move(value);
    d_->setObject(key, std::move(stored));
}

// In these setters the key must match the one the constructor reads, or the choice is gone at the
// next start. It need not match the field's name: the language is kept under "appLanguage".
void AppSettings::setResolution(ResolutionOption value) { set(resolution_, "resolution", value); }
void AppSettings::setColorMode(ColorMode value) { set(colorMode_, "colorMode", value); }
void AppSettings::setLowLatency(bool value) { set(lowLatency_, "lowLatency", value); }
void AppSettings::setAllowRemoteStart(bool value) { set(allowRemoteStart_, "allowRemoteStart", value); }
void AppSettings::setVisibleAsDisplay(bool value) { set(visibleAsDisplay_, "visibleAsDisplay", value); }
void AppSettings::setSyncDisplaySleep(bool value) { set(syncDisplaySleep_, "syncDisplaySleep", value); }
void AppSettings::setAutoReconnect(bool value) { set(autoReconnect_, "autoReconnect", value); }
void AppSettings::setLastPeerID(std::string value) { set(lastPeerID_, "lastPeerID", std::move(value)); }
void AppSettings::setLastPeerName(std::string value) { set(lastPeerName_, "lastPeerName", std::move(value)); }
void AppSettings::setLastPeerIDs(std::vector<std::string> value) {
    set(lastPeerIDs_, "lastPeerIDs", std::move(value));
}
void AppSettings::setArrangement(Arrangement value) { set(arrangement_, "arrangement", value); }
void AppSettings::setAudioRoute(AudioRoute value) { set(audioRoute_, "audioRoute", value); }
void AppSettings::setUseRemoteCamera(bool value) { set(useRemoteCamera_, "useRemoteCamera", value); }
void AppSettings::setLendCamera(bool value) { set(lendCamera_, "lendCamera", value); }
void AppSettings::setResumeAfterSleep(bool value) { set(resumeAfterSleep_, "resumeAfterSleep", value); }
void AppSettings::setResumePeerID(std::string value) { set(resumePeerID_, "resumePeerID", std::move(value)); }
void AppSettings::setEdgeSwitch(bool value) { set(edgeSwitch_, "edgeSwitch", value); }
void AppSettings::setEdgeSide(EdgeSide value) { set(edgeSide_, "edgeSide", value); }
void AppSettings::setShowMenuBarIcon(bool value) { set(showMenuBarIcon_, "showMenuBarIcon", value); }

void AppSettings::setKeyboardType(KeyboardType value) { set(keyboardType_, "keyboardType", value); }
void AppSettings::setPictureDisplay(std::string value) { set(pictureDisplay_, "pictureDisplay", std::move(value)); }

void AppSettings::setLanguage(AppLanguage value) {
    set(language_, "appLanguage", value);
    // Comes last, so the applier already finds the new language in the field and the store.
    // Observers have run before it and still see the old translations.
    applyLanguage_(value);
}

}  // namespace quorvel
