/*
 * Keeps settings as one JSON object in memory and mirrors it to a file. The constructor loads the
 * file once; after that, reads are answered from memory and a change rewrites the whole object.
 * Typed readers go through object(), which looks in the stored values first and the registered
 * ones second, and writers end in persist(). One mutex covers both objects and stays held while
 * the file is written.
 */
#include "settings/Defaults.h"

#include <atomic>
#include <cstdlib>

#include "base/Files.h"
#include "base/Home.h"
#include "base/JsonText.h"
#include "base/SharedInstance.h"
#include "base/DamagedFile.h"
#include "base/Log.h"

namespace quorvel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
SharedInstance<Defaults> gStandard;

// The stored object; a file that is there but cannot be used is set aside,
// so that the next change does not write over what it held.
json readObject(const fs::path& file) {
    auto read = Files::readSmall(file, Defaults::maxFileSize);
    if (read.state == Files::SmallFile::State::missing) return json::object();
    if (read.state == Files::SmallFile::State::read) {
        if (auto parsed = JsonText::parse(read.bytes); parsed && parsed->is_object()) return std::move(*parsed);
        read.problem = "kein gültiges JSON-Objekt";
    }
    DamagedFile::setAside(file, read.problem);
    return json::object();
}
}  // namespace

Defaults::Defaults(fs::path file) : file_(std::move(file)) {
    // Nothing is read from or written to a folder that someone else owns.
    if (file_.empty()) {
        usable_ = false;
    } else if (!Files::ownedByUser(file_.parent_path())) {
        usable_ = false;
        Log::info("Einstellungen nicht geladen: " + file_.parent_path().string() +
                  " gehört einem anderen Benutzer");
    } else {
        values_ = readObject(file_);
    }
}

fs::path Defaults::standardPath() {
    fs::path base;
    // A relative value such as "conf" is ignored, as the XDG rules ask, and the home folder is
    // tried instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (auto home = Home::directory(); !home.empty()) {
        base = home / ".config";
    } else {
        return {};  // kept in memory only
    }
    return base / "Quorvel" / "defaults.json";
}

std::shared_ptr<Defaults> Defaults::standard() {
    return gStandard.get([] { return std::make_shared<Defaults>(standardPath()); });
}

void Defaults::useStandard(std::shared_ptr<Defaults> defaults) { gStandard.use(std::move(defaults)); }

void Defaults::registerDefaults(const json& values) {
    if (!values.is_object()) return;
    std::lock_guard lock(mutex_);
    // Merges key by key: a later registration wins for a key both name, and the others stay.
    for (auto& [k, v] : values.items()) registered_[k] = v;
}

std::optional<json> Defaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // Hands out a copy made under the lock. A stored value of the wrong type, or a stored null,
    // still hides the registered one.
    if (auto it = values_.find(key); it != values_.end()) return *it;
    if (auto it = registered_.find(key); it != registered_.end()) return *it;
    return std::nullopt;
}

bool Defaults::boolForKey(const std::string& key) const {
    auto v = object(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    return false;
}

std::optional<std::string> Defaults::stringForKey(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::vector<std::string>> Defaults::stringArrayForKey(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *v) {
        // One other element rejects the array, while an empty array gives an empty list, not
        // nullopt.
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

void Defaults::setObject(const std::string& key, json value) {
    // Held through persist(), so that the file is written in the order of the changes. The mutex
    // is not recursive, so persist() must not lock it.
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    persist();
}

void Defaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    // An absent key causes no rewrite.
    if (values_.erase(key) == 0) return;
    persist();
}

void Defaults::persist() {
    // Failures are swallowed: the values stay in memory and the next change
    // tries the file again.
    if (!usable_) return;
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    // The replace handler turns invalid UTF-8 into U+FFFD, where dump's default would throw.
    Files::replaceAtomically(file_, values_.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace quorvel
