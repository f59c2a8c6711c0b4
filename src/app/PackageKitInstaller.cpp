/*
 * Installs one package file through PackageKit on the system bus, blocking the calling thread
 * until the transaction ends or the wait reaches its limit. install() creates a transaction,
 * subscribes to its signals, calls InstallFiles and then drives the bus itself. The signal
 * handlers run inside that loop, on the same thread, and fill a Watch on install()'s stack, from
 * which the outcome is chosen.
 */
#include "app/PackageKitInstaller.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>

namespace quorvel::PackageKitInstaller {

namespace {

constexpr const char* service = "org.freedesktop.PackageKit";
constexpr const char* transactionInterface = "org.freedesktop.PackageKit.Transaction";
// Authorisation waits for the user; an unattended dialog must not hang the updater forever.
constexpr auto finishLimit = std::chrono::minutes(30);

// PackageKit's exit values that mean "not done, but by the user's choice".
constexpr unsigned exitSuccess = 1, exitCancelled = 3, exitCancelledPriority = 9;
// Its error code for a refused authorisation.
constexpr unsigned errorTransactionCancelled = 17, errorNotAuthorized = 48;

// Only `finished` ends the wait; an error code merely records why, and the Finished signal is
// still awaited.
struct Watch {
    bool finished = false;
    unsigned exit = 0;
    unsigned errorCode = 0;
    std::string errorText;
};

int onFinished(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& w = *static_cast<Watch*>(data);
    unsigned exit = 0, runtime = 0;
    // The run time is read only because the signal carries it. A message that cannot be read
    // leaves the Watch untouched.
    if (sd_bus_message_read(m, "uu", &exit, &runtime) >= 0) {
        w.exit = exit;
        w.finished = true;
    }
    return 0;
}

int onError(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& w = *static_cast<Watch*>(data);
    unsigned code = 0;
    const char* details = nullptr;
    if (sd_bus_message_read(m, "us", &code, &details) >= 0) {
        w.errorCode = code;
        // `details` points into the message, so the text is copied before the handler returns.
        w.errorText = details ? details : "";
    }
    return 0;
}

Outcome failed(std::string why) { return {Outcome::Kind::failed, std::move(why)}; }

}  // namespace

Outcome install(const std::filesystem::path& package) {
    sd_bus* raw = nullptr;
    if (int r = sd_bus_open_system(&raw); r < 0) return failed("Systembus nicht erreichbar");
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, sd_bus_flush_close_unref);

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Readies `error` and `reply` for the second call, which uses both again. It also works when
    // either is still empty.
    auto done = [&] {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        reply = nullptr;
    };
    if (sd_bus_call_method(bus.get(), service, "/org/freedesktop/PackageKit", service, "CreateTransaction", &error,
                           &reply, "") < 0) {
        // Copied first, because done() frees the message; the same holds for `path` below, which
        // lies inside `reply`.
        std::string why = error.message ? error.message : "CreateTransaction fehlgeschlagen";
        done();
        return failed(why);
    }
    const char* pathText = nullptr;
    if (sd_bus_message_read(reply, "o", &pathText) < 0 || !pathText) {
        done();
        return failed("PackageKit gab keine Transaktion");
    }
    std::string path = pathText;
    done();

    // Subscribed before the call: the transaction may finish before InstallFiles returns.
    Watch watch;
    sd_bus_slot* finishedSlot = nullptr;
    sd_bus_slot* errorSlot = nullptr;
    sd_bus_match_signal(bus.get(), &finishedSlot, service, path.c_str(), transactionInterface, "Finished", onFinished,
                        &watch);
    sd_bus_match_signal(bus.get(), &errorSlot, service, path.c_str(), transactionInterface, "ErrorCode", onError,
                        &watch);
    // Declared after `watch`, so the slots are released before the object their handlers write to.
    std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> s1(finishedSlot, sd_bus_slot_unref);
    std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> s2(errorSlot, sd_bus_slot_unref);

    const std::string file = package.string();
    const char* files[] = {file.c_str(), nullptr};
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &call, service, path.c_str(), transactionInterface,
                                           "InstallFiles");
    // "t" takes 64 bits from the variable arguments, so a plain 0, being an int, would not do.
    // Each step runs only if the one before succeeded, which leaves one check for all of them.
    if (r >= 0) r = sd_bus_message_append(call, "t", std::uint64_t{0});
    if (r >= 0) r = sd_bus_message_append_strv(call, const_cast<char**>(files));
    if (r >= 0) r = sd_bus_call(bus.get(), call, 0, &error, &reply);
    sd_bus_message_unref(call);
    if (r < 0) {
        std::string why = error.message ? error.message : "InstallFiles fehlgeschlagen";
        done();
        return failed(why);
    }
    done();

    const auto deadline = std::chrono::steady_clock::now() + finishLimit;
    while (!watch.finished && std::chrono::steady_clock::now() < deadline) {
        // A positive result means something was handled and more may be queued, so the loop asks
        // again at once. Only at 0 does it wait, for up to 1,000,000 µs, which has the deadline
        // looked at about once a second.
        int p = sd_bus_process(bus.get(), nullptr);
        if (p < 0) return failed("Verbindung zu PackageKit verloren");
        if (p == 0 && sd_bus_wait(bus.get(), 1'000'000) < 0) return failed("Verbindung zu PackageKit verloren");
    }
    if (!watch.finished) return failed("PackageKit hat nicht geantwortet");
    if (watch.exit == exitSuccess) return {Outcome::Kind::installed, {}};
    // Either signal can show a cancellation: exit 3 does, and so does exit 2 with error code 48.
    // Exit 2 with no error code or text ends as "Installation fehlgeschlagen (2)".
    if (watch.exit == exitCancelled || watch.exit == exitCancelledPriority || watch.errorCode == errorNotAuthorized ||
        watch.errorCode == errorTransactionCancelled)
        return {Outcome::Kind::cancelled, watch.errorText};
    return failed(watch.errorText.empty() ? "Installation fehlgeschlagen (" + std::to_string(watch.exit) + ")"
                                          : watch.errorText);
}

}  // namespace quorvel::PackageKitInstaller
