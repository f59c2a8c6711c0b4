#pragma once
// python-dbusmock services on a private bus (support/PrivateBus.h), for one
// test or fixture: `DbusMock` runs one mocked service there and talks to it:
// calling its methods, adding mocked ones, and reading back the calls it
// received.

#include <systemd/sd-bus.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/PrivateBus.h"

namespace quorvel::testing {

// One connection of the test's own to a private bus.
class BusClient {
public:
    explicit BusClient(const std::string& address) {
        if (sd_bus_new(&bus_) < 0) return;
        if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0)
            bus_ = sd_bus_unref(bus_);
    }
    ~BusClient() { sd_bus_flush_close_unref(bus_); }
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    sd_bus* get() const { return bus_; }

    bool hasOwner(const std::string& name) {
        int owned = 0;
        sd_bus_message* reply = nullptr;
        if (!bus_ || sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", nullptr, &reply, "s", name.c_str()) < 0)
            return false;
        sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        return owned != 0;
    }

private:
    sd_bus* bus_ = nullptr;
};

class DbusMock {
public:
    // `args` after "python3 -m dbusmock": "--template logind", or a bus name,
    // object path and interface. `kind` is "--system" or "--session".
    DbusMock(const PrivateBus& bus, const std::string& kind, std::vector<std::string> args, std::string name)
        : client_(bus.address()), name_(std::move(name)) {
        std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock", kind};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = ChildProcess(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(),
                                       "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(ready_ = client_.hasOwner(name_)) && process_.running() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    bool running() const { return ready_; }

    // Calls a method of the mocked service; false when it failed.
    template <class... In>
    bool call(const std::string& path, const char* interface, const char* member, const char* types, In... in) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(client_.get(), name_.c_str(), path.c_str(), interface, member, &error,
                                         nullptr, types, in...);
        sd_bus_error_free(&error);
        return r >= 0;
    }

    // dbusmock's own controls of the object at `path`.
    template <class... In>
    bool control(const std::string& path, const char* member, const char* types, In... in) {
        return call(path, "org.freedesktop.DBus.Mock", member, types, in...);
    }
    bool addMethod(const std::string& path, const char* interface, const char* name, const char* in,
                   const char* out, const char* code) {
        return control(path, "AddMethod", "sssss", interface, name, in, out, code);
    }

    // The arguments of every call of `method` that the object received, each
    // argument as text (strings as they are, numbers in decimal).
    std::vector<std::vector<std::string>> calls(const std::string& path, const char* method) {
        std::vector<std::vector<std::string>> out;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(client_.get(), name_.c_str(), path.c_str(), "org.freedesktop.DBus.Mock",
                               "GetMethodCalls", nullptr, &reply, "s", method) < 0)
            return out;
        if (sd_bus_message_enter_container(reply, 'a', "(tav)") > 0) {
            while (sd_bus_message_enter_container(reply, 'r', "tav") > 0) {
                std::uint64_t stamp = 0;
                sd_bus_message_read(reply, "t", &stamp);
                std::vector<std::string> args;
                sd_bus_message_enter_container(reply, 'a', "v");
                char type = 0;
                const char* contents = nullptr;
                while (sd_bus_message_peek_type(reply, &type, &contents) > 0) {
                    sd_bus_message_enter_container(reply, 'v', contents);
                    args.push_back(readBasic(reply, contents));
                    sd_bus_message_exit_container(reply);
                }
                sd_bus_message_exit_container(reply);
                sd_bus_message_exit_container(reply);
                out.push_back(std::move(args));
            }
            sd_bus_message_exit_container(reply);
        }
        sd_bus_message_unref(reply);
        return out;
    }

    // How many logind inhibitors the mock holds right now.
    int inhibitors() {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(client_.get(), name_.c_str(), "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &reply, "") < 0)
            return -1;
        int n = 0;
        if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") > 0)
            while (sd_bus_message_skip(reply, "(ssssuu)") > 0) ++n;
        sd_bus_message_unref(reply);
        return n;
    }

private:
    static std::string readBasic(sd_bus_message* m, const char* type) {
        const std::string t = type ? type : "";
        if (t == "s" || t == "o") {
            const char* s = nullptr;
            sd_bus_message_read_basic(m, t[0], &s);
            return s ? s : "";
        }
        if (t == "u") {
            std::uint32_t u = 0;
            sd_bus_message_read_basic(m, 'u', &u);
            return std::to_string(u);
        }
        if (t == "i" || t == "b") {
            int i = 0;
            sd_bus_message_read_basic(m, t[0], &i);
            return std::to_string(i);
        }
        sd_bus_message_skip(m, type);
        return "?";
    }

    BusClient client_;
    std::string name_;
    ChildProcess process_;
    bool ready_ = false;
};

}  // namespace quorvel::testing
