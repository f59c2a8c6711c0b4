/*
 * Advertises and browses DNS-SD services through avahi-daemon and keeps doing so while the daemon
 * or the bus comes and goes. Callers hold small handles made of an id and a shared core; the core
 * keeps each request in a map, whether or not Avahi can serve it at the moment. When the client
 * reports that it runs, the stored registrations are published and the stored browsers started;
 * when it is lost, its Avahi objects are forgotten and a new client is made. Browsing leads from
 * an announcement to a resolver to a result, and changed result sets are posted to the caller's
 * target.
 */
#include "discovery/AvahiDnsSd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <fstream>
#include <map>
#include <tuple>

#include "platform/net/LinkInfo.h"
#include "discovery/TxtRecord.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/net/CallbackTarget.h"
#include "base/Log.h"

namespace quorvel {

namespace {

// Enough for any run of collisions that can really happen; a bound all the
// same, so that a daemon that refuses every name cannot keep us spinning.
constexpr int maxAlternatives = 100;

std::string errorText(int error) { return avahi_strerror(error); }

// Avahi counts upwards: "Desk" gives "Desk #2", and that gives "Desk #3". It returns null when it
// can make no name, and then the suffix is added by hand.
std::string alternativeName(const std::string& name) {
    char* next = avahi_alternative_service_name(name.c_str());
    std::string out = next ? next : name + " #2";
    avahi_free(next);
    return out;
}

// Our TXT bytes as Avahi's list; Avahi writes the list back out in the same
// order, so the record on the wire is exactly these bytes.
AvahiStringList* stringList(const Bytes& txt) {
    // A null list is Avahi's empty list, so an empty record and bytes that do not parse both end
    // up as one. The caller frees the result.
    AvahiStringList* list = nullptr;
    if (!txt.empty() && avahi_string_list_parse(txt.data(), txt.size(), &list) < 0) return nullptr;
    return list;
}

Bytes txtBytes(AvahiStringList* list) {
    std::size_t size = 0;
    // An entry takes one length byte and its text, so "a=1" and "b" need 4 + 2 = 6 bytes. The
    // extra byte is for the empty list, which is written as a single zero byte; the resize then
    // cuts the buffer to what was really written.
    for (AvahiStringList* i = list; i; i = i->next) size += i->size + 1;
    Bytes out(size + 1);
    out.resize(avahi_string_list_serialize(list, out.data(), out.size()));
    return out;
}

NetInterfaceType typeOf(const std::string& name) {
    std::ifstream type(LinkInfo::defaultSysNet / name / "type");
    int hardware = -1;
    // A type file that is missing or holds no number fails the read, and the interface is then
    // judged by its link kind alone.
    if (type >> hardware && hardware == ARPHRD_LOOPBACK) return NetInterfaceType::loopback;
    switch (LinkInfo::kindOf(name)) {
        case LinkKind::wifi: return NetInterfaceType::wifi;
        case LinkKind::ethernet: return NetInterfaceType::wiredEthernet;
        default: return NetInterfaceType::other;
    }
}

std::optional<NetInterface> interfaceOf(AvahiIfIndex index) {
    char name[IF_NAMESIZE] = {};
    // Avahi uses a negative index for "no particular interface", which must not reach the cast to
    // unsigned. An interface that has disappeared meanwhile has no name and gives no value either.
    if (index < 0 || !if_indextoname(static_cast<unsigned>(index), name)) return std::nullopt;
    return NetInterface{name, typeOf(name)};
}

TcpEndpoint endpointOf(const AvahiAddress* address, AvahiIfIndex index, std::uint16_t port) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    if (address) avahi_address_snprint(text, sizeof text, address);
    std::string host = text;
    // A link-local address means something only together with its interface.
    if (address && address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
        (address->data.ipv6.address[1] & 0xc0) == 0x80) {
        if (auto interface = interfaceOf(index)) host += "%" + interface->name;
    }
    return TcpEndpoint{host, port};
}

}  // namespace

// Everything here belongs to the poll thread: Avahi's callbacks run there with
// the poll locked, and every call from another thread locks it first.
class AvahiDnsSd::Core : public std::enable_shared_from_this<Core> {
public:
    // What registrations and browsers have in common. The back pointer can be a plain one because
    // the core owns its items and they go no later than it does.
    struct Item {
        Core* core = nullptr;
        CallbackTarget target;
        DnsSdStateHandler onState;
        std::optional<DnsSdState> reported;

        void report(const DnsSdState& state) {
            // Avahi's callbacks and the reconnect path can report the same state again and again;
            // the caller hears of changes only.
            if (reported == state) return;
            reported = state;
            // The handler is copied into the posted call, which therefore needs nothing from an
            // item that may be erased before it runs.
            if (onState) target.post([handler = onState, state] { handler(state); });
        }
    };

    struct Registration : Item {
        DnsSdService service;  // as asked for
        std::string name;      // as advertised: service.name or an alternative
        AvahiEntryGroup* group = nullptr;
        // Set when the group has been committed. It keeps publish from adding the same records
        // twice, so whoever takes the records back must clear it.
        bool added = false;
    };

    struct Browse;
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;

    // One announcement as the browser lists it. Interface and protocol are part of the key, so a
    // service seen over both IPv4 and IPv6, or on two links, has an instance for each. The
    // resolver and the timeout carry its address as userdata, so neither may fire once it is
    // erased.
    struct Instance {
        Browse* browse = nullptr;
        Key key;
        AvahiServiceResolver* resolver = nullptr;
        AvahiTimeout* again = nullptr;  // resolves anew when it fires
        std::optional<DnsSdResult> result;
    };

    struct Browse : Item {
        std::string type;
        DnsSdResultsHandler onResults;
        AvahiServiceBrowser* browser = nullptr;
        std::map<Key, std::unique_ptr<Instance>> instances;
        // The set last handed to the caller, kept to tell whether a new one differs.
        std::vector<DnsSdResult> published;
    };

    // The poll lock, from any thread but the poll thread.
    class Locked {
    public:
        explicit Locked(AvahiThreadedPoll* poll) : poll_(poll) {
            // The poll is null when Avahi's event loop could not be created, and then there is
            // nothing to lock.
            if (poll_) avahi_threaded_poll_lock(poll_);
        }
        ~Locked() {
            if (poll_) avahi_threaded_poll_unlock(poll_);
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        AvahiThreadedPoll* poll_;
    };

    Core() : poll_(avahi_threaded_poll_new()), retryQueue_(SerialQueue::make("quorvel.avahi")) {}

    // Separate from the constructor: the retry timer needs weak_from_this.
    void begin() {
        // With no poll there is never a client, so registrations and browsers are still accepted
        // but stay waiting with this reason.
        if (!poll_) {
            why_ = "Avahi-Ereignisschleife nicht verfügbar";
            return;
        }
        // The client is made before the thread starts, so its first callbacks run on this thread,
        // inside avahi_client_new.
        connect();
        if (avahi_threaded_poll_start(poll_) < 0) {
            if (client_) avahi_client_free(client_);
            client_ = nullptr;
            why_ = "Avahi-Thread nicht gestartet";
        }
    }

    ~Core() {
        // The order matters. First the retry timer is cancelled, then the poll thread is stopped
        // so that no callback runs during the rest. The timeouts belong to the poll and not to the
        // client, so they are freed one by one, and the poll goes last because the client still
        // uses it.
        retry_.cancel();
        if (!poll_) return;
        avahi_threaded_poll_stop(poll_);
        for (auto& [id, b] : browses_) stopRetries(*b);
        // Freeing the client frees every group, browser and resolver of it.
        if (client_) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }

    AvahiThreadedPoll* poll() const { return poll_; }

    std::uint64_t addRegistration(const DnsSdService& service, std::shared_ptr<Queue> queue,
                                  DnsSdStateHandler onState) {
        auto r = std::make_unique<Registration>();
        r->service = service;
        r->name = service.name;
        r->onState = std::move(onState);
        return add(registrations_, std::move(r), std::move(queue), &Core::publish);
    }

    void updateRegistration(std::uint64_t id, const DnsSdService& service) {
        auto it = registrations_.find(id);
        if (it == registrations_.end()) return;
        Registration& r = *it->second;
        // Compared with the name asked for, not the one advertised. If "Desk" went out as "Desk
        // #2", an update that changes only the TXT record keeps "Desk #2" and its group, while a
        // new name, type or port means a new registration.
        const bool sameService =
            service.name == r.service.name && service.type == r.service.type && service.port == r.service.port;
        r.service = service;
        if (!sameService) {
            // A new name starts over: an alternative chosen for the old one
            // says nothing about the new.
            r.name = service.name;
            withdraw(r);
            publish(r);
            return;
        }
        if (!r.group || !r.added) return;  // registration to come carries the new record
        AvahiStringList* txt = stringList(service.txt);
        const int error = avahi_entry_group_update_service_txt_strlst(
            r.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), r.name.c_str(),
            service.type.c_str(), nullptr, txt);
        avahi_string_list_free(txt);
        if (error < 0) {
            // The group was between states; a fresh registration carries it.
            withdraw(r);
            publish(r);
        }
    }

    void removeRegistration(std::uint64_t id) { remove(registrations_, id, &Core::unpublish); }

    std::uint64_t addBrowse(const std::string& type, std::shared_ptr<Queue> queue, DnsSdStateHandler onState,
                            DnsSdResultsHandler onResults) {
        auto b = std::make_unique<Browse>();
        b->type = type;
        b->onState = std::move(onState);
        b->onResults = std::move(onResults);
        return add(browses_, std::move(b), std::move(queue), &Core::startBrowser);
    }

    void removeBrowse(std::uint64_t id) { remove(browses_, id, &Core::stopBrowser); }

private:
    template <class T>
    using Items = std::map<std::uint64_t, std::unique_ptr<T>>;

    // Brought up at once when the daemon is there, else once it comes.
    template <class T>
    std::uint64_t add(Items<T>& items, std::unique_ptr<T> item, std::shared_ptr<Queue> queue,
                      void (Core::*bringUp)(T&)) {
        item->core = this;
        item->target.use(std::move(queue));
        // The reference stays good after the move, because only the pointer changes hands and the
        // item keeps its place in memory. Avahi's callbacks rely on the same thing.
        T& added = *item;
        const std::uint64_t id = nextID_++;
        // Stored even when it cannot be brought up yet: clientChanged goes through the maps once
        // the daemon runs.
        items[id] = std::move(item);
        if (running())
            (this->*bringUp)(added);
        else
            added.report(unavailable());
        return id;
    }

    template <class T>
    void remove(Items<T>& items, std::uint64_t id, void (Core::*tearDown)(T&)) {
        auto it = items.find(id);
        // An unknown id is no error. A handle cancels again in its destructor, and by then its
        // item may already be gone.
        if (it == items.end()) return;
        // Silenced first, before the tear-down. The Avahi objects must be freed before the item is
        // erased, since their callbacks point into it.
        it->second->target.silence();
        (this->*tearDown)(*it->second);
        items.erase(it);
    }

    // Gives up the group itself and its records with it, whereas withdraw keeps the group for the
    // next publish.
    void unpublish(Registration& r) {
        if (r.group) avahi_entry_group_free(r.group);
        r.group = nullptr;
    }

    bool running() const { return client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING; }

    // There may be no reason on record, for example while a daemon just reached is still
    // registering its host name.
    DnsSdState unavailable() const { return DnsSdState::waiting(why_.empty() ? "Avahi startet" : why_); }

    void connect() {
        int error = 0;
        // With AVAHI_CLIENT_NO_FAIL a client is handed out even when no daemon runs, and
        // clientChanged hears of the daemon's arrival.
        AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                               &Core::clientChanged, this, &error);
        if (client) {
            client_ = client;
            return;
        }
        // Only a missing bus gets here: a missing daemon is waited for.
        client_ = nullptr;
        setWaiting("kein D-Bus-Systembus: " + errorText(error));
        // The timer holds the core weakly, so a pending retry does not keep it alive. It fires on
        // the retry queue, outside the poll thread, and so has to take the lock. That lock is
        // declared after self and is released first; otherwise dropping the last reference would
        // stop the poll while it is still locked.
        retry_ = retryQueue_->after(busRetryDelay, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            Locked locked(self->poll_);
            if (!self->client_) self->connect();
        });
    }

    void setWaiting(const std::string& why) {
        // Kept as well as reported, so that items added later start with the same reason.
        why_ = why;
        for (auto& [id, r] : registrations_) r->report(DnsSdState::waiting(why));
        for (auto& [id, b] : browses_) b->report(DnsSdState::waiting(why));
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto& self = *static_cast<Core*>(userdata);
        // Also reached from inside avahi_client_new, before it has returned.
        self.client_ = client;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self.why_.clear();
                // Both calls leave alone what is already up. After a change of host name the
                // withdrawn registrations go out again, while browsers that stayed open are not
                // started twice.
                for (auto& [id, r] : self.registrations_) self.publish(*r);
                for (auto& [id, b] : self.browses_) self.startBrowser(*b);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The daemon renames its host; our records go out again once
                // it runs under the new name.
                for (auto& [id, r] : self.registrations_) self.withdraw(*r);
                break;
            case AVAHI_CLIENT_CONNECTING:
                self.setWaiting("avahi-daemon läuft nicht");
                break;
            case AVAHI_CLIENT_FAILURE:
                self.lost(client);
                break;
        }
    }

    // The daemon went away (or the bus broke): every group, browser and
    // resolver went with the client. A new client waits for the daemon.
    void lost(AvahiClient* client) {
        // Read before the client is freed below, since the error is stored in it.
        const int error = avahi_client_errno(client);
        for (auto& [id, r] : registrations_) {
            // Only forgotten, not freed: avahi_client_free below frees the groups, browsers and
            // resolvers together, and a pointer left here would be used after that.
            r->group = nullptr;
            r->added = false;
        }
        for (auto& [id, b] : browses_) {
            b->browser = nullptr;
            // The timeouts are not the client's and would outlive it, then fire with the address
            // of an erased instance.
            stopRetries(*b);
            b->instances.clear();
            // With no instances left this hands the caller an empty set, unless the last one was
            // empty already.
            deliver(*b);
        }
        avahi_client_free(client);
        client_ = nullptr;
        // A plain disconnect means that the daemon has gone and is no failure; the new client made
        // below reports the waiting. Other errors are reported as failures before the new attempt.
        if (error != AVAHI_ERR_DISCONNECTED) {
            for (auto& [id, r] : registrations_) r->report(DnsSdState::failed(errorText(error)));
            for (auto& [id, b] : browses_) b->report(DnsSdState::failed(errorText(error)));
        }
        connect();
    }

    void publish(Registration& r) {
        // Can be called at any time: it does nothing without a running daemon or when the records
        // are already out, and clientChanged calls it again later.
        if (!running()) return;
        if (!r.group) {
            r.group = avahi_entry_group_new(client_, &Core::groupChanged, &r);
            if (!r.group) {
                r.report(DnsSdState::failed(errorText(avahi_client_errno(client_))));
                return;
            }
        }
        if (r.added) return;
        // Starts as a collision so that the loop is entered. If "Desk" is taken on this computer,
        // "Desk #2" is tried next; when all attempts collide, the error is still set afterwards
        // and is reported as a failure.
        int error = AVAHI_ERR_COLLISION;
        for (int attempt = 0; attempt < maxAlternatives && error == AVAHI_ERR_COLLISION; ++attempt) {
            AvahiStringList* txt = stringList(r.service.txt);
            error = avahi_entry_group_add_service_strlst(r.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                         AvahiPublishFlags(0), r.name.c_str(),
                                                         r.service.type.c_str(), nullptr, nullptr,
                                                         r.service.port, txt);
            avahi_string_list_free(txt);
            // Another program on this computer holds the name already.
            if (error == AVAHI_ERR_COLLISION) r.name = alternativeName(r.name);
        }
        if (error >= 0) error = avahi_entry_group_commit(r.group);
        if (error < 0) {
            r.report(DnsSdState::failed(errorText(error)));
            return;
        }
        // Committed, but not yet confirmed on the network. The caller is told that it is ready
        // only when groupChanged sees the group established.
        r.added = true;
    }

    void withdraw(Registration& r) {
        if (r.group) avahi_entry_group_reset(r.group);
        r.added = false;
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto& r = *static_cast<Registration*>(userdata);
        r.group = group;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                // Carries the advertised name, which is how the caller learns of an alternative.
                r.report(DnsSdState::ready(r.name));
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another computer advertises this name: take the next one.
                r.name = alternativeName(r.name);
                // Withdrawing also clears the added flag, without which publish would return at
                // once and the new name would never go out.
                r.core->withdraw(r);
                r.core->publish(r);
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                r.report(DnsSdState::failed(errorText(avahi_client_errno(avahi_entry_group_get_client(group)))));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    void startBrowser(Browse& b) {
        if (!running() || b.browser) return;
        b.browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, b.type.c_str(),
                                              nullptr, AvahiLookupFlags(0), &Core::browsed, &b);
        if (!b.browser) {
            b.report(DnsSdState::failed(errorText(avahi_client_errno(client_))));
            return;
        }
        b.report(DnsSdState::ready());
    }

    void stopBrowser(Browse& b) {
        // Resolvers and timeouts go before the instances they point to. After a lost client the
        // map is empty and the browser null, so nothing is freed twice.
        for (auto& [key, instance] : b.instances)
            if (instance->resolver) avahi_service_resolver_free(instance->resolver);
        stopRetries(b);
        b.instances.clear();
        if (b.browser) avahi_service_browser_free(b.browser);
        b.browser = nullptr;
    }

    static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* userdata) {
        auto& b = *static_cast<Browse*>(userdata);
        Core& self = *b.core;
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                Key key{interface, protocol, name, type, domain};
                auto& instance = b.instances[key];
                // The lookup above has created an empty pointer for a new key; one that is filled
                // means a repeated announcement, whose resolver is already at work. Nothing is
                // delivered yet, because an instance counts only once it has a result.
                if (instance) break;
                instance = std::make_unique<Instance>();
                instance->browse = &b;
                instance->key = key;
                self.resolve(*instance);
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                auto it = b.instances.find(Key{interface, protocol, name, type, domain});
                if (it == b.instances.end()) break;
                if (it->second->resolver) avahi_service_resolver_free(it->second->resolver);
                self.stopRetry(*it->second);
                b.instances.erase(it);
                // The caller gets the remaining set; an instance that was never resolved leaves
                // the set unchanged, and nothing is posted.
                self.deliver(b);
                break;
            }
            case AVAHI_BROWSER_FAILURE:
                b.report(DnsSdState::failed(
                    errorText(avahi_client_errno(avahi_service_browser_get_client(browser)))));
                break;
            // Neither event matters here, since each change to the set is delivered as it happens.
            case AVAHI_BROWSER_ALL_FOR_NOW:
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
        }
    }

    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
                         const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* userdata) {
        auto& instance = *static_cast<Instance*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND) {
            const Bytes record = txtBytes(txt);
            // Can happen repeatedly while the resolver lives. Each answer replaces the one before,
            // and deliver drops it if nothing differs.
            instance.result = DnsSdResult{name ? name : "", interfaceOf(interface),
                                          endpointOf(address, interface, port), TxtRecord::map(record)};
        } else {
            // Not answered in time (one lost answer, or its addresses aged
            // out). The browser still lists it and will not announce it again
            // while it does, so it is asked for anew a little later.
            Log::system("Dienst „" + std::string(name ? name : "") + "“ nicht aufgelöst (" +
                        errorText(avahi_client_errno(avahi_service_resolver_get_client(resolver))) +
                        "), neuer Versuch folgt");
            // Freed only after the message above, which asks the resolver's client for the error.
            // Clearing the result takes the service out of the delivered set until it answers
            // again.
            avahi_service_resolver_free(resolver);
            instance.resolver = nullptr;
            instance.result.reset();
            instance.browse->core->resolveLater(instance);
        }
        instance.browse->core->deliver(*instance.browse);
    }

    // The resolver lives as long as the instance, so that a changed TXT
    // record or address shows up too.
    void resolve(Instance& instance) {
        const auto& [interface, protocol, name, type, domain] = instance.key;
        // The protocol is passed twice, once for the network to ask on and once for the kind of
        // address wanted, so an instance seen over IPv6 yields an IPv6 address.
        instance.resolver = avahi_service_resolver_new(client_, interface, protocol, name.c_str(), type.c_str(),
                                                       domain.c_str(), protocol, AvahiLookupFlags(0),
                                                       &Core::resolved, &instance);
        if (!instance.resolver) resolveLater(instance);
    }

    void resolveLater(Instance& instance) {
        // One pending timeout is enough; a second would overwrite the pointer to the first, which
        // could then not be freed.
        if (instance.again) return;
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        timeval when{};
        // The delay is in seconds and Avahi counts in milliseconds, so 2 would become 2000. The
        // last argument is the random jitter, here none.
        avahi_elapse_time(&when, static_cast<unsigned>(AvahiDnsSd::resolveAgainDelay * 1000), 0);
        instance.again = api->timeout_new(api, &when, &Core::resolveAgain, &instance);
    }

    static void resolveAgain(AvahiTimeout*, void* userdata) {
        auto& instance = *static_cast<Instance*>(userdata);
        Core& self = *instance.browse->core;
        // A timeout that has fired must still be freed. It also has to be cleared before
        // resolving, because resolveLater does nothing while one is set, and a resolver that
        // cannot be created would then get no further attempt.
        self.stopRetry(instance);
        if (!instance.resolver && self.running()) self.resolve(instance);
    }

    void stopRetry(Instance& instance) {
        if (!instance.again) return;
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        api->timeout_free(instance.again);
        instance.again = nullptr;
    }

    void stopRetries(Browse& b) {
        for (auto& [key, instance] : b.instances) stopRetry(*instance);
    }

    // The complete set, whenever it changed.
    void deliver(Browse& b) {
        std::vector<DnsSdResult> results;
        // The map yields the instances in key order, so the same services compare equal whatever
        // order their answers came in.
        for (const auto& [key, instance] : b.instances)
            if (instance->result) results.push_back(*instance->result);
        if (results == b.published) return;
        b.published = results;
        if (b.onResults) b.target.post([handler = b.onResults, results = std::move(results)] { handler(results); });
    }

    AvahiThreadedPoll* const poll_;
    const std::shared_ptr<SerialQueue> retryQueue_;
    Timer retry_;
    AvahiClient* client_ = nullptr;
    std::string why_;  // why the daemon cannot be used, while it cannot
    // Counts up and never returns to an earlier id, so a handle whose item is gone cannot reach
    // someone else's.
    std::uint64_t nextID_ = 1;
    Items<Registration> registrations_;
    Items<Browse> browses_;
};

namespace {

// What a caller holds: the core and the id of its registration or browser.
// Every call takes the poll lock.
class Handle {
public:
    // Sharing the core keeps it and its poll thread alive for as long as a handle exists, even
    // after the AvahiDnsSd that made it is gone.
    Handle(std::shared_ptr<AvahiDnsSd::Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}

protected:
    template <class Fn>
    void locked(Fn fn) {
        AvahiDnsSd::Core::Locked locked(core_->poll());
        fn(*core_, id_);
    }

private:
    const std::shared_ptr<AvahiDnsSd::Core> core_;
    const std::uint64_t id_;
};

class AvahiAdvertisement final : public DnsSdAdvertisement, Handle {
public:
    using Handle::Handle;
    // Cancels under the lock and lets go of it before the base class drops the core, whose
    // destructor may then stop the poll thread.
    ~AvahiAdvertisement() override { cancel(); }

    void update(const DnsSdService& service) override {
        locked([&](AvahiDnsSd::Core& core, std::uint64_t id) { core.updateRegistration(id, service); });
    }
    void cancel() override {
        locked([](AvahiDnsSd::Core& core, std::uint64_t id) { core.removeRegistration(id); });
    }
};

class AvahiBrowser final : public DnsSdBrowser, Handle {
public:
    using Handle::Handle;
    ~AvahiBrowser() override { cancel(); }

    void cancel() override {
        locked([](AvahiDnsSd::Core& core, std::uint64_t id) { core.removeBrowse(id); });
    }
};

}  // namespace

std::shared_ptr<AvahiDnsSd> AvahiDnsSd::make() {
    // Has to be owned by a shared pointer before begin runs, because weak_from_this gives nothing
    // until then.
    auto core = std::make_shared<Core>();
    core->begin();
    return std::shared_ptr<AvahiDnsSd>(new AvahiDnsSd(std::move(core)));
}

AvahiDnsSd::AvahiDnsSd(std::shared_ptr<Core> core) : core_(std::move(core)) {}

AvahiDnsSd::~AvahiDnsSd() = default;

std::shared_ptr<DnsSdAdvertisement> AvahiDnsSd::advertise(const DnsSdService& service, std::shared_ptr<Queue> queue,
                                                          DnsSdStateHandler onState) {
    // Held until the handle is made, so the poll thread cannot change the maps while the item is
    // being added. The caller must not be on the poll thread itself.
    Core::Locked locked(core_->poll());
    const auto id = core_->addRegistration(service, std::move(queue), std::move(onState));
    return std::make_shared<AvahiAdvertisement>(core_, id);
}

std::shared_ptr<DnsSdBrowser> AvahiDnsSd::browse(const std::string& type, std::shared_ptr<Queue> queue,
                                                 DnsSdStateHandler onState, DnsSdResultsHandler onResults) {
    Core::Locked locked(core_->poll());
    const auto id = core_->addBrowse(type, std::move(queue), std::move(onState), std::move(onResults));
    return std::make_shared<AvahiBrowser>(core_, id);
}

}  // namespace quorvel
