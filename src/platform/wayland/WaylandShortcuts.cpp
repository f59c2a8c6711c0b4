/*
 * Asks the compositor to pass its shortcuts to a window and tracks its answer. connect() borrows
 * Qt's display connection, binds the needed globals and waits for them once; request() then hands
 * out a shared token whose destruction withdraws the request. Answers arrive on a private event
 * queue that a timer dispatches while tokens exist, and reach answer() through answered(). Tokens
 * own the adapter, while the adapter holds the latest one only weakly, so there is no ownership
 * cycle.
 */
#include "platform/wayland/WaylandShortcuts.h"

#include <QGuiApplication>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>

#include <cstring>

#include "base/Log.h"
#include "keyboard-shortcuts-inhibit-client-protocol.h"

namespace quorvel {

// One request held for one surface. It keeps the adapter (and with it the
// queue its objects live on) until it is given back.
struct WaylandShortcuts::Request {
    std::shared_ptr<WaylandShortcuts> owner;
    wl_surface* surface = nullptr;
    zwp_keyboard_shortcuts_inhibitor_v1* inhibitor = nullptr;
    wl_callback* handled = nullptr;  // the compositor has handled the request
    bool heard = false;              // active or inactive came

    // The owner member is released after this body, so the adapter and its queue outlive the
    // proxies destroyed here. Destroying the proxies also keeps their listeners from using this
    // object again.
    ~Request() {
        if (handled) wl_callback_destroy(handled);
        if (inhibitor) zwp_keyboard_shortcuts_inhibitor_v1_destroy(inhibitor);
        // Sends the destroy request now rather than with some later flush.
        wl_display_flush(owner->display_);
        if (--owner->held_ == 0) owner->dispatchTimer_.stop();
    }

    static void active(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) {
        auto* r = static_cast<Request*>(data);
        r->heard = true;
        r->owner->answered(*r, Answer::passed);
    }
    static void inactive(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) {
        auto* r = static_cast<Request*>(data);
        r->heard = true;
        r->owner->answered(*r, Answer::kept);
    }
    static void done(void* data, wl_callback* callback, std::uint32_t) {
        auto* r = static_cast<Request*>(data);
        // A sync callback fires once; clearing the pointer keeps the destructor from destroying it
        // a second time.
        wl_callback_destroy(callback);
        r->handled = nullptr;
        // The sync was sent after the inhibit request and shares its queue, so an active event
        // sent while handling that request would have been heard by now.
        if (!r->heard) r->owner->answered(*r, Answer::kept);
    }
};

namespace {

QPlatformNativeInterface* native() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Platform names such as wayland-egl pass too; under xcb, as with Xwayland, the result is null
    // and connect() returns null.
    if (!app || !QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return nullptr;
    return QGuiApplication::platformNativeInterface();
}

}  // namespace

std::shared_ptr<WaylandShortcuts> WaylandShortcuts::connect() {
    QPlatformNativeInterface* n = native();
    auto* display = n ? static_cast<wl_display*>(n->nativeResourceForIntegration("wl_display")) : nullptr;
    if (!display) return nullptr;
    // The display stays Qt's and is not closed here. The object must be owned by a shared_ptr
    // before request() can call shared_from_this().
    auto self = std::shared_ptr<WaylandShortcuts>(new WaylandShortcuts(display, wl_display_create_queue(display)));
    self->bind();
    Log::info(self->available() ? "Wayland: der Compositor kann seine Tastenkürzel an das Bildfenster abgeben"
                                : "Wayland: der Compositor kennt keine Freigabe seiner Tastenkürzel");
    return self;
}

WaylandShortcuts::WaylandShortcuts(wl_display* display, wl_event_queue* queue) : display_(display), queue_(queue) {
    dispatchTimer_.setInterval(dispatchIntervalMs);
    QObject::connect(&dispatchTimer_, &QTimer::timeout, [this] { dispatch(); });
}

// The proxies must be gone before the queue they are assigned to is destroyed.
WaylandShortcuts::~WaylandShortcuts() {
    if (manager_) zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_flush(display_);
    wl_event_queue_destroy(queue_);
}

void WaylandShortcuts::bind() {
    // Through a wrapper, so that the registry's events come to our queue
    // from the start rather than racing Qt's dispatching.
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue_);
    registry_ = wl_display_get_registry(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
    static const wl_registry_listener listener = {.global = &global, .global_remove = &globalRemove};
    wl_registry_add_listener(registry_, &listener, this);
    // Blocks until the compositor has listed its globals, so available() is settled when connect()
    // returns.
    if (wl_display_roundtrip_queue(display_, queue_) < 0) Log::info("Wayland: die Liste des Compositors kam nicht an");
}

void WaylandShortcuts::global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                              std::uint32_t) {
    auto* self = static_cast<WaylandShortcuts*>(data);
    if (std::strcmp(interface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) == 0 && !self->manager_) {
        self->manager_ = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
        // The first seat is the one Qt's keyboard is on: desktops have one.
        self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
}

std::shared_ptr<void> WaylandShortcuts::request(QWindow& window) {
    if (!available()) return nullptr;
    QPlatformNativeInterface* n = native();
    auto* surface = n ? static_cast<wl_surface*>(n->nativeResourceForWindow("surface", &window)) : nullptr;
    if (!surface) return nullptr;
    // A second request for the same surface is a protocol error, which
    // would end the whole connection: the one held is shared instead.
    if (auto held = latest_.lock(); held && held->surface == surface) return held;
    auto r = std::make_shared<Request>();
    r->owner = shared_from_this();
    r->surface = surface;
    // The inhibitor inherits the private queue from manager_, which got it from the registry; the
    // sync below is made on the display itself and so needs a wrapper.
    r->inhibitor = zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(manager_, surface, seat_);
    static const zwp_keyboard_shortcuts_inhibitor_v1_listener inhibitorListener = {
        .active = &Request::active,
        .inactive = &Request::inactive,
    };
    static const wl_callback_listener doneListener = {.done = &Request::done};
    zwp_keyboard_shortcuts_inhibitor_v1_add_listener(r->inhibitor, &inhibitorListener, r.get());
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue_);
    r->handled = wl_display_sync(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
    wl_callback_add_listener(r->handled, &doneListener, r.get());
    wl_display_flush(display_);
    // No answer can be handled before this, as the queue is dispatched only by the timer from here
    // on; answered() drops answers for any request but the latest.
    latest_ = r;
    // The first live request starts the timer, and the last ~Request() stops it when the count is
    // back at 0.
    if (held_++ == 0) dispatchTimer_.start();
    return r;
}

void WaylandShortcuts::dispatch() {
    // Qt's loop reads the connection; what it read for this queue waits here.
    wl_display_dispatch_queue_pending(display_, queue_);
}

void WaylandShortcuts::answered(const Request& request, Answer answer) {
    // A late answer for an older request must not replace the latest one's, and a repeated answer
    // is not logged again.
    if (latest_.lock().get() != &request || answer == answer_) return;
    answer_ = answer;
    Log::info(answer == Answer::passed ? "Wayland: die Tastenkürzel des Desktops gehen an das Bildfenster"
                                       : "Wayland: der Desktop behält seine Tastenkürzel");
}

}  // namespace quorvel
