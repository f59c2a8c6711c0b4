#pragma once
// Xlib reports protocol errors to one process-wide handler, whose default
// ends the program. Our input connections install a handler that logs
// instead, and a trap collects the errors of the requests made while it
// lives (after an XSync), so that a refused grab becomes a value.

typedef struct _XDisplay Display;

namespace quorvel {

class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits for the server's answers; the first error code since the trap
    // was set, 0 when none.
    int sync();

    // A handler that logs errors instead of ending the program; idempotent.
    static void installLogging();
};

}  // namespace quorvel
