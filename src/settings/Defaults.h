#pragma once
// The user-defaults store: one JSON object in $XDG_CONFIG_HOME/Quorvel/
// (default ~/.config/Quorvel/), rewritten atomically on every change, with a
// registration domain that plain reads fall back to. Safe from any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class Defaults {
public:
    // A real store is a few kilobytes.
    static constexpr std::size_t maxFileSize = 4 * 1024 * 1024;

    // Loads `file`; a missing or damaged file reads as empty (a damaged one is
    // set aside first). An empty path, or a folder that another user owns,
    // keeps the values in memory only.
    explicit Defaults(std::filesystem::path file);

    // The application's store, created on first use.
    static std::shared_ptr<Defaults> standard();
    // Replaces the standard store (tests); nullptr creates a fresh one on next use.
    static void useStandard(std::shared_ptr<Defaults> defaults);
    // Empty when there is no home folder to put it in.
    static std::filesystem::path standardPath();

    const std::filesystem::path& path() const { return file_; }

    // Values that reads return for keys never set. Not persisted.
    void registerDefaults(const nlohmann::json& values);

    // The stored value, else the registered one.
    std::optional<nlohmann::json> object(const std::string& key) const;
    // A stored boolean (numbers count as non-zero); anything else reads false.
    bool boolForKey(const std::string& key) const;
    std::optional<std::string> stringForKey(const std::string& key) const;
    // Only an array whose elements are all strings.
    std::optional<std::vector<std::string>> stringArrayForKey(const std::string& key) const;

    void setObject(const std::string& key, nlohmann::json value);
    void setBool(const std::string& key, bool value) { setObject(key, value); }
    void setString(const std::string& key, const std::string& value) { setObject(key, value); }
    void setStringArray(const std::string& key, const std::vector<std::string>& value) {
        setObject(key, value);
    }
    void remove(const std::string& key);

private:
    void persist();  // with mutex_ held

    const std::filesystem::path file_;
    bool usable_ = true;  // fixed after construction
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();      // guarded by mutex_
    nlohmann::json registered_ = nlohmann::json::object();  // guarded by mutex_
};

}  // namespace quorvel
