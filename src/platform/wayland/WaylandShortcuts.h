#pragma once
// The compositor's keyboard-shortcuts-inhibit protocol: while a window holds
// a request, the compositor passes its own shortcuts (Super, Alt+Tab, the
// overview) to that window instead of acting on them, as long as the window
// has the keyboard. GNOME asks the user once per window, KWin and the
// wlroots compositors grant it at once; either may take it back later.
//
// Its objects live on an event queue of their own, so that Qt's dispatching
// never calls into them; the queue is dispatched on the main thread while a
// request is held. Main thread only.

#include <QTimer>

#include <cstdint>
#include <memory>

class QWindow;
struct wl_display;
struct wl_event_queue;
struct wl_registry;
struct wl_seat;
struct zwp_keyboard_shortcuts_inhibit_manager_v1;

namespace quorvel {

class WaylandShortcuts : public std::enable_shared_from_this<WaylandShortcuts> {
public:
    // What the compositor last said of a request.
    enum class Answer { none, passed, kept };

    // Null where Qt does not speak Wayland; otherwise bound to the
    // compositor's globals, with `available()` false where it lacks the
    // protocol or a seat.
    static std::shared_ptr<WaylandShortcuts> connect();
    ~WaylandShortcuts();
    WaylandShortcuts(const WaylandShortcuts&) = delete;
    WaylandShortcuts& operator=(const WaylandShortcuts&) = delete;

    bool available() const { return manager_ && seat_; }
    // Asks for `window`'s surface; dropping the token gives the shortcuts
    // back. Null where nothing can be asked (no protocol, no surface yet).
    std::shared_ptr<void> request(QWindow& window);
    // The answer to the latest request: kept also where the compositor said
    // nothing by the time it had handled the request (GNOME while it asks,
    // or after the user said no).
    Answer answer() const { return answer_; }

    // How often the private queue is looked at while a request is held.
    static constexpr int dispatchIntervalMs = 100;

private:
    struct Request;
    WaylandShortcuts(wl_display* display, wl_event_queue* queue);
    void bind();
    void dispatch();
    void answered(const Request& request, Answer answer);

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}

    wl_display* display_ = nullptr;
    wl_event_queue* queue_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_keyboard_shortcuts_inhibit_manager_v1* manager_ = nullptr;
    Answer answer_ = Answer::none;
    std::weak_ptr<Request> latest_;
    int held_ = 0;  // requests alive
    QTimer dispatchTimer_;
};

}  // namespace quorvel
