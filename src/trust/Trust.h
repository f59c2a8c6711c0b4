#pragma once
// This computer's long-term identity key and the list of Macs it has paired
// with, kept in two small files of one per-user directory:
//
//   identity.key   the 32 raw bytes of the X25519 private key, mode 0600
//   trusted.json   the list as one compact JSON array, oldest pairing first,
//                  mode 0600: [{"id":…,"key":<Base64>,"name":…,"model":…,
//                  "added":<seconds since 2001-01-01 00:00:00 UTC>}, …]
//
// Both are replaced whole (a temporary ".neu-<UUID>" beside them, then one
// rename), so a crash leaves the old or the new file, never part of one.
// All operations may be called from any thread.
//
// Layer trust (one level with discovery): the trust store,
// pairing and the incoming gate. It may use secure and everything below it.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/Control.h"
#include "secure/X25519Key.h"
#include "trust/TrustedPeer.h"

namespace quorvel {

class Trust : public std::enable_shared_from_this<Trust> {
public:
    static constexpr const char* identityFileName = "identity.key";
    static constexpr const char* listFileName = "trusted.json";
    // A real list is a few kilobytes.
    static constexpr std::size_t maxListSize = 4 * 1024 * 1024;

    // Creates `dir` (0700) when missing, then loads the identity, making and
    // storing a new one when the file is missing or not a key, and the list,
    // which is empty when its file is missing or damaged. A damaged file is
    // set aside first, so that nothing it held is written over. A folder that
    // is not absolute or that another user owns is neither read nor written:
    // its key and list could be someone else's. Own it through a shared_ptr:
    // onChange is posted holding the store weakly.
    explicit Trust(std::filesystem::path dir);
    ~Trust();
    Trust(const Trust&) = delete;
    Trust& operator=(const Trust&) = delete;

    // The process-wide store in defaultDir(), created on first use.
    static std::shared_ptr<Trust> shared();
    // Replaces the shared store (tests); nullptr creates a fresh one on next use.
    static void useShared(std::shared_ptr<Trust> trust);
    // "trustDir" of the defaults store when set, else $XDG_DATA_HOME/Quorvel
    // (default ~/.local/share/Quorvel).
    static std::filesystem::path defaultDir();

    // The static key of every handshake, fixed for the store's life; none only
    // when the cryptography library could not make a key at all.
    const std::optional<X25519Key>& identity() const { return identity_; }
    const std::filesystem::path& dir() const { return dir_; }

    std::vector<TrustedPeer> peers() const;
    // True when one entry has both this id and exactly this key; false for an
    // absent key.
    bool isTrusted(const std::optional<Bytes>& key, const std::string& id) const;
    // True when some entry has this id, whatever its key.
    bool knows(const std::string& id) const;
    // Records a completed pairing: entries with the same id or the same key
    // give way, the new one goes to the end.
    void add(const Bytes& key, const DeviceInfo& info);
    // Forgets every entry with this id. The file is rewritten and onChange
    // runs even when there was none.
    void remove(const std::string& id);

    // Runs on the main queue after every change of the list. Set it on the main
    // queue, before the store is used.
    std::function<void()> onChange;

private:
    using Edit = std::function<void(std::vector<TrustedPeer>&)>;

    void change(const Edit& edit);
    std::vector<TrustedPeer> copy() const;

    std::optional<X25519Key> identity_;
    const std::filesystem::path dir_;
    bool usable_ = true;  // the folder may be read and written; fixed after construction
    mutable std::mutex lock_;
    std::vector<TrustedPeer> list_;  // guarded by lock_
};

}  // namespace quorvel
