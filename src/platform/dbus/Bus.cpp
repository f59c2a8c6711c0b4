/*
 * Connects to a bus, bounds the wait for replies, and turns sd-bus results into C++ values or
 * error text. Opening copies any override address under a mutex and connects after releasing it,
 * so a changed address affects later connections only. Failures arrive as negative errno values,
 * which become text when the bus sent none of its own.
 */
#include "platform/dbus/Bus.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quorvel::dbus {
namespace {

std::mutex addressLock;
std::string systemAddress, sessionAddress;

std::string addressOf(BusKind kind) {
    std::lock_guard lock(addressLock);
    return kind == BusKind::system ? systemAddress : sessionAddress;
}

int openAt(const std::string& address, sd_bus** out) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) return r;
    // The address must be set before the start, and the bus-client flag makes sd-bus send the
    // Hello that a message bus expects first. The chain stops at the first negative result, and
    // the half-built bus is released.
    if ((r = sd_bus_set_address(bus, address.c_str())) < 0 || (r = sd_bus_set_bus_client(bus, 1)) < 0 ||
        (r = sd_bus_start(bus)) < 0) {
        sd_bus_unref(bus);
        return r;
    }
    *out = bus;
    return 0;
}

}  // namespace

bool Reply::readStrings(std::vector<std::string>& out) {
    char** strings = nullptr;
    if (!message_ || sd_bus_message_read_strv(message_, &strings) < 0) return false;
    // The array and its strings belong to the caller and are freed one by one; the pointer may be
    // null for an empty array. Entries are appended to what `out` already holds.
    for (char** s = strings; s && *s; ++s) {
        out.emplace_back(*s);
        std::free(*s);
    }
    std::free(strings);
    return true;
}

std::unique_ptr<Bus> Bus::open(BusKind kind, std::string& error) {
    sd_bus* bus = nullptr;
    const std::string address = addressOf(kind);
    int r;
    if (!address.empty())
        r = openAt(address, &bus);
    else
        r = kind == BusKind::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    if (r < 0) {
        error = std::strerror(-r);
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(callTimeout.count()));
    return std::unique_ptr<Bus>(new Bus(bus));
}

Bus::~Bus() { sd_bus_flush_close_unref(bus_); }

std::optional<bool> Bus::boolProperty(const Member& property, std::string& error) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    // sd-bus stores a 'b' as a C int, so a bool here would be too small for the write.
    int value = 0;
    const int r = sd_bus_get_property_trivial(bus_, property.service, property.path, property.interface,
                                              property.name, &e, 'b', &value);
    if (r < 0) {
        error = describe(&e, r);
        sd_bus_error_free(&e);
        return std::nullopt;
    }
    return value != 0;
}

std::string Bus::describe(const sd_bus_error* e, int r) {
    if (e && e->message) return e->message;
    if (e && e->name) return e->name;
    return std::strerror(-r);
}

namespace Testing {
void useAddress(BusKind kind, std::string address) {
    std::lock_guard lock(addressLock);
    (kind == BusKind::system ? systemAddress : sessionAddress) = std::move(address);
}
}  // namespace Testing

}  // namespace quorvel::dbus
