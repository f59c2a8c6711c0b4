// Counts the pictures that reach the screen: a strip of sixteen squares in
// the top left corner of every frame of the bench's clip carries the frame's
// number (twelve bits) and that number modulo 13 (four bits), black for 0
// and white for 1, each square 40 pixels wide. The counter reads the strip
// from the X server a thousand times a second and counts every new valid
// number it sees, whoever drew it: the receiver, or a player showing the same
// clip. A read that caught half a picture fails the check and is skipped.
//
// Beside the pictures it counts the drawings, whatever they show: the X
// server reports every change of the screen (DAMAGE on the root window),
// and each turn of the loop (about a millisecond) in which any came counts
// as one. A player that draws once a picture draws as often as the strip
// changes; one that draws again for a moving cursor draws more often.
//
//   screen_counter SECONDS [LOG]
// prints "screen drawn=… distinct=… updates=… seconds=… per_second=…"; LOG gets each
// new number with the time it was seen (the monotonic clock, seconds, the
// clock the sender's capture times are on), one "NUMBER SECONDS" a line.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

namespace {

constexpr int cells = 16, cell = 40, counterBits = 12, checkModulus = 13;

std::optional<int> readStrip(XImage* image) {
    int bits = 0;
    for (int i = 0; i < cells; ++i) {
        const unsigned long pixel = XGetPixel(image, i * cell + cell / 2, cell / 2);
        const int green = int((pixel >> 8) & 0xff);
        if (green > 128) bits |= 1 << i;
    }
    const int number = bits & ((1 << counterBits) - 1);
    if ((bits >> counterBits) != number % checkModulus) return std::nullopt;
    return number;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: screen_counter SECONDS [LOG]\n");
        return 64;
    }
    const double seconds = std::atof(argv[1]);
    Display* display = XOpenDisplay(nullptr);
    if (!display || !XShmQueryExtension(display)) {
        std::fprintf(stderr, "screen_counter: no X server with MIT-SHM\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    int damageEvent = 0, damageError = 0;
    if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
        std::fprintf(stderr, "screen_counter: no X server with DAMAGE\n");
        return 1;
    }
    const Damage damage = XDamageCreate(display, RootWindow(display, screen), XDamageReportRawRectangles);
    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                    nullptr, &shm, cells * cell, cell);
    shm.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(display, &shm);
    shmctl(shm.shmid, IPC_RMID, nullptr);

    FILE* log = argc == 3 ? std::fopen(argv[2], "w") : nullptr;
    long drawn = 0, updates = 0;
    std::set<int> distinct;
    std::optional<int> last;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        XShmGetImage(display, RootWindow(display, screen), image, 0, 0, AllPlanes);
        // The read waited for the server's answer, so every change it
        // reported before is here by now.
        bool changed = false;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == damageEvent + XDamageNotify) changed = true;
        }
        if (changed) {
            ++updates;
            XDamageSubtract(display, damage, None, None);
        }
        if (auto n = readStrip(image); n && n != last) {
            ++drawn;
            distinct.insert(*n);
            if (log) {
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                std::fprintf(log, "%d %.6f\n", *n, std::chrono::duration<double>(now).count());
            }
            last = n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("screen drawn=%ld distinct=%zu updates=%ld seconds=%.2f per_second=%.2f\n", drawn, distinct.size(),
                updates, seconds, double(drawn) / seconds);
    if (log) std::fclose(log);
    XDamageDestroy(display, damage);
    XShmDetach(display, &shm);
    shmdt(shm.shmaddr);
    XCloseDisplay(display);
    return 0;
}
