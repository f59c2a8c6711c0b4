#pragma once
// A thin adapter over sd-bus: one private connection to the system or the
// session bus, plain method calls with a bounded wait, and the reply read
// with sd-bus's own type strings. Failures come back as an error text, never
// as exceptions.
//
// A connection is used by one thread at a time; callers that run on
// different queues open their own.

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::dbus {

enum class BusKind { system, session };

// A method (or property) of one object: who answers, where, which interface.
struct Member {
    const char* service;
    const char* path;
    const char* interface;
    const char* name;
};

// A method reply; empty when the call failed.
class Reply {
public:
    Reply() = default;
    explicit Reply(sd_bus_message* message) : message_(message) {}
    ~Reply() { sd_bus_message_unref(message_); }
    Reply(Reply&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
    Reply& operator=(Reply&& other) noexcept {
        std::swap(message_, other.message_);
        return *this;
    }

    explicit operator bool() const { return message_ != nullptr; }

    // Reads the reply's arguments as sd_bus_message_read does ("h", "u", …).
    // Values that point into the message (strings, file descriptors) stay
    // valid only as long as this reply.
    template <class... Out>
    bool read(const char* types, Out*... out) {
        return message_ && sd_bus_message_read(message_, types, out...) >= 0;
    }
    // Reads an array of strings ("as") into `out`.
    bool readStrings(std::vector<std::string>& out);

private:
    sd_bus_message* message_ = nullptr;
};

class Bus {
public:
    // A method call waits this long for its reply: a hung service must not
    // hold up the queue that asked.
    static constexpr std::chrono::microseconds callTimeout = std::chrono::seconds(2);

    // nullptr when the bus cannot be reached; `error` then says why.
    static std::unique_ptr<Bus> open(BusKind kind, std::string& error);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Calls `member` with arguments given as for sd_bus_call_method ("" for
    // none). On failure the reply is empty and `error` holds the reason.
    template <class... In>
    Reply call(const Member& member, std::string& error, const char* types, In... in) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus_, member.service, member.path, member.interface,
                                         member.name, &e, &reply, types, in...);
        if (r < 0) {
            error = describe(&e, r);
            sd_bus_error_free(&e);
            return Reply();
        }
        return Reply(reply);
    }

    // A boolean property, nullopt when it cannot be read.
    std::optional<bool> boolProperty(const Member& property, std::string& error);

private:
    explicit Bus(sd_bus* bus) : bus_(bus) {}
    static std::string describe(const sd_bus_error* e, int r);

    sd_bus* bus_;
};

namespace Testing {
// Points new connections at private buses; an empty address returns to the
// standard bus of that kind.
void useAddress(BusKind kind, std::string address);
}  // namespace Testing

}  // namespace quorvel::dbus
