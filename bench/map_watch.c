/* Prints one line per top-level window mapped on the display:
 *   map <CLOCK_MONOTONIC nanoseconds> <width> <height>
 * and "ready" once it listens, so a caller can start the program it watches. */
#include <X11/Xlib.h>

#include <stdio.h>
#include <time.h>

static long long monotonicNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

int main(void)
{
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "bench_map_watch: cannot open the display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != MapNotify)
            continue;
        const long long at = monotonicNs();
        XWindowAttributes attributes;
        int width = 0;
        int height = 0;
        if (XGetWindowAttributes(display, event.xmap.window, &attributes)) {
            width = attributes.width;
            height = attributes.height;
        }
        printf("map %lld %d %d\n", at, width, height);
        fflush(stdout);
    }
}
