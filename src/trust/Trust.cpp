#include "trust/Trust.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Home.h"
#include "base/JsonText.h"
#include "base/SharedInstance.h"
#include "platform/dispatch/MainQueue.h"
#include "protocol/Base64.h"
#include "settings/Defaults.h"
#include "base/DamagedFile.h"
#include "base/Log.h"

namespace quorvel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// "added" counts seconds from 2001-01-01 00:00:00 UTC, 978307200 s after the
// Unix epoch: the reference date of the list's format.
const WallTime kReference = std::chrono::system_clock::from_time_t(978307200);

double secondsSinceReference(WallTime t) {
    return std::chrono::duration<double>(t - kReference).count();
}

WallTime fromSecondsSinceReference(double seconds) {
    // The clock counts nanoseconds in 64 bits, about 292 years either way of
    // 1970; a stamp beyond ±8e9 s (no real one) is held there, not overflowed.
    constexpr double limit = 8e9;
    auto d = std::chrono::duration<double>(std::clamp(seconds, -limit, limit));
    return kReference + std::chrono::round<WallTime::duration>(d);
}

std::string encodeList(const std::vector<TrustedPeer>& list) {
    json array = json::array();
    for (const auto& p : list) {
        array.push_back({{"id", p.id},
                         {"key", Base64::encode(p.key)},
                         {"name", p.name},
                         {"model", p.model},
                         {"added", secondsSinceReference(p.added)}});
    }
    // Texts come from decoded JSON and are valid UTF-8; replacing keeps even a
    // stray byte from costing the whole list its file.
    return array.dump(-1, ' ', false, json::error_handler_t::replace);
}

const std::string* stringMember(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The whole list, or nothing when any element is incomplete or mistyped.
std::optional<std::vector<TrustedPeer>> decodeList(const std::string& text) {
    auto array = JsonText::parse(text);
    if (!array || !array->is_array()) return std::nullopt;
    std::vector<TrustedPeer> list;
    for (const auto& e : *array) {
        if (!e.is_object()) return std::nullopt;
        const std::string* id = stringMember(e, "id");
        const std::string* key = stringMember(e, "key");
        const std::string* name = stringMember(e, "name");
        const std::string* model = stringMember(e, "model");
        auto added = e.find("added");
        if (!id || !key || !name || !model || added == e.end() || !added->is_number()) {
            return std::nullopt;
        }
        auto keyBytes = Base64::decode(*key);
        if (!keyBytes) return std::nullopt;
        list.push_back({*id, std::move(*keyBytes), *name, *model,
                        fromSecondsSinceReference(added->get<double>())});
    }
    return list;
}

// Missing directories are made one by one so that each new one is 0700;
// directories that exist keep their permissions.
void createPrivateDirectories(const fs::path& dir) {
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (part == partial.root_path() || part.empty()) continue;
        ::mkdir(partial.c_str(), 0700);  // EEXIST and the rest: the writes report
    }
}

// Reads the identity file; only exactly 32 bytes that make a key are one.
// A file that is there and is not one is set aside: it may be the key that
// every paired computer knows, damaged or not.
std::optional<X25519Key> loadIdentity(const fs::path& file) {
    auto read = Files::readSmall(file, 4096);
    std::optional<X25519Key> key;
    if (read.state == Files::SmallFile::State::read) {
        if (read.bytes.size() == X25519Key::keyLength)
            key = X25519Key::fromPrivateBytes({reinterpret_cast<const std::uint8_t*>(read.bytes.data()),
                                               read.bytes.size()});
        if (!key) read.problem = "kein Schlüssel";
        OPENSSL_cleanse(read.bytes.data(), read.bytes.size());
    }
    if (!key && read.state != Files::SmallFile::State::missing) DamagedFile::setAside(file, read.problem);
    return key;
}

// The stored list; empty when there is none or it is damaged (then set aside).
std::vector<TrustedPeer> loadList(const fs::path& file) {
    auto read = Files::readSmall(file, Trust::maxListSize);
    if (read.state == Files::SmallFile::State::missing) return {};
    if (read.state == Files::SmallFile::State::read) {
        if (auto list = decodeList(read.bytes)) return std::move(*list);
        read.problem = "keine gültige Liste";
    }
    DamagedFile::setAside(file, read.problem);
    return {};
}

SharedInstance<Trust> gShared;

}  // namespace

Trust::Trust(fs::path dir) : dir_(std::move(dir)) {
    if (dir_.is_absolute()) createPrivateDirectories(dir_);
    if (!dir_.is_absolute() || !Files::ownedByUser(dir_)) {
        usable_ = false;
        Log::info("Schlüsselordner nicht verwendet: " + dir_.string() +
                  (dir_.is_absolute() ? " gehört einem anderen Benutzer" : " ist kein absoluter Pfad"));
    }

    const fs::path identityFile = dir_ / identityFileName;
    if (usable_) identity_ = loadIdentity(identityFile);
    if (!identity_) {
        identity_ = X25519Key::generate();
        // The raw bytes live only in this Secret, which wipes them as it goes.
        auto raw = identity_ ? identity_->privateBytes() : std::nullopt;
        if (!usable_ || !raw || !Files::replaceAtomically(identityFile, raw->view(), 0600)) {
            Log::info("Schlüssel konnte nicht gespeichert werden");
        }
    }

    if (usable_) list_ = loadList(dir_ / listFileName);
}

Trust::~Trust() = default;

std::shared_ptr<Trust> Trust::shared() {
    return gShared.get([] { return std::make_shared<Trust>(defaultDir()); });
}

void Trust::useShared(std::shared_ptr<Trust> trust) {
    gShared.use(std::move(trust));
}

fs::path Trust::defaultDir() {
    // An empty text would put the key into whatever the working directory is.
    if (auto stored = Defaults::standard()->stringForKey("trustDir"); stored && !stored->empty()) {
        return *stored;
    }
    // XDG asks to ignore a relative $XDG_DATA_HOME.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return fs::path(data) / "Quorvel";
    }
    // Without a home folder: no folder at all (the store then keeps its key
    // for this run only), rather than one in a place that others can reach.
    const fs::path home = Home::directory();
    if (home.empty()) return {};
    return home / ".local" / "share" / "Quorvel";
}

std::vector<TrustedPeer> Trust::copy() const {
    std::lock_guard guard(lock_);
    return list_;
}

std::vector<TrustedPeer> Trust::peers() const { return copy(); }

bool Trust::isTrusted(const std::optional<Bytes>& key, const std::string& id) const {
    auto list = copy();
    if (!key) return false;
    return std::any_of(list.begin(), list.end(),
                       [&](const TrustedPeer& p) { return p.key == *key && p.id == id; });
}

bool Trust::knows(const std::string& id) const {
    auto list = copy();
    return std::any_of(list.begin(), list.end(), [&](const TrustedPeer& p) { return p.id == id; });
}

void Trust::add(const Bytes& key, const DeviceInfo& info) {
    change([&](std::vector<TrustedPeer>& list) {
        std::erase_if(list, [&](const TrustedPeer& p) { return p.id == info.id || p.key == key; });
        list.push_back({info.id, key, info.name, info.model, Time::wall()});
    });
    Log::info("Gekoppelt mit " + info.name);
}

void Trust::remove(const std::string& id) {
    change([&](std::vector<TrustedPeer>& list) {
        std::erase_if(list, [&](const TrustedPeer& p) { return p.id == id; });
    });
}

void Trust::change(const Edit& edit) {
    bool saved;
    {
        // Held across edit, encoding and write, so that writes never interleave
        // and the file always ends with the newest list.
        std::lock_guard guard(lock_);
        edit(list_);
        std::string text = encodeList(list_);
        saved = usable_ && Files::replaceAtomically(dir_ / listFileName, text, 0600);
    }
    // The list keeps the edit either way; the next change tries the file again.
    if (!saved) Log::info("Gekoppelte Macs konnten nicht gespeichert werden");
    MainQueue::get()->async([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->onChange) self->onChange();
    });
}

}  // namespace quorvel
