/*
 * Queries and drives X windows from outside the program that owns them. Each public call opens its
 * own display connection and closes it before returning, so no state carries over between calls.
 * The title search walks the window tree down from the root, reading title and process id from
 * window properties. With no display to open, the queries return empty results and the close
 * request does nothing.
 */
#include "x_windows.hpp"

#include <cstdlib>
#include <cstring>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ostrilo::gui::testing {

namespace {
// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME through XFetchName when that
// property is absent. A window with neither gives an empty string.
std::string title_of(Display* display, Window window) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length 1024 counts 32-bit units, so at most 4096 bytes of title are read.
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

long pid_of(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        // Xlib hands back format 32 properties as an array of long, even where long has 64 bits,
        // hence the cast. Without the property the result stays 0.
        if (count == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

void walk(Display* display, Window window, const std::string& title, long pid, std::vector<XWindow>& found) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // IsViewable also requires every ancestor to be mapped. A pid of 0 matches any process.
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            title_of(display, children[i]) == title && (pid == 0 || pid_of(display, children[i]) == pid)) {
            int x = 0, y = 0;
            Window child = 0;
            // The attributes give a position relative to the parent, which may be a window
            // manager's frame, so the window's origin is translated to root coordinates.
            XTranslateCoordinates(display, children[i], DefaultRootWindow(display), 0, 0, &x, &y, &child);
            found.push_back({children[i], title, x, y, attributes.width, attributes.height, true});
        }
        // Descends whether or not this child matched, since a window manager may have put the
        // wanted window inside a frame.
        walk(display, children[i], title, pid, found);
    }
    if (children) XFree(children);
}
}  // namespace

std::vector<XWindow> x_windows_titled(const std::string& title, long pid) {
    std::vector<XWindow> found;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return found;
    walk(display, DefaultRootWindow(display), title, pid, found);
    XCloseDisplay(display);
    return found;
}

void x_close(unsigned long id) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window,
    // which then decides whether to close.
    XSendEvent(display, id, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
}

std::vector<std::vector<unsigned long>> x_screen_pixels(int x, int y, int width, int height) {
    std::vector<std::vector<unsigned long>> rows;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return rows;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image) {
        for (int row = 0; row < height; ++row) {
            std::vector<unsigned long> line;
            for (int column = 0; column < width; ++column)
                line.push_back(XGetPixel(image, column, row) & 0xFFFFFFul);
            rows.push_back(std::move(line));
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return rows;
}

}  // namespace ostrilo::gui::testing
