#include "settings/Defaults.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Files.h"
#include "platform/SharedInstance.h"

namespace quorvel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
SharedInstance<Defaults> gStandard;

json readObject(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return json::object();
    json parsed = json::parse(in, nullptr, /*allow_exceptions=*/false);
    return parsed.is_object() ? parsed : json::object();
}
}  // namespace

Defaults::Defaults(fs::path file) : file_(std::move(file)), values_(readObject(file_)) {}

fs::path Defaults::standardPath() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = fs::path(home) / ".config";
    } else {
        base = "/tmp";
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
    for (auto& [k, v] : values.items()) registered_[k] = v;
}

std::optional<json> Defaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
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
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

void Defaults::setObject(const std::string& key, json value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    persist();
}

void Defaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key) == 0) return;
    persist();
}

void Defaults::persist() {
    // Failures are swallowed: the values stay in memory and the next change
    // tries the file again.
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    Files::replaceAtomically(file_, values_.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace quorvel
