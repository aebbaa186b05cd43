#pragma once

// What an X client other than the lock sees on one X screen: the top-level windows shown, and
// whether the keyboard and the pointer can still be grabbed (they cannot while another client
// holds them); what the screen shows at a point; and the window manager's close request it can
// send.

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kavlo::lock::test {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};

struct TopLevel {
    xcb_window_t id = 0;
    Rect geometry;
    bool viewable = false;
    bool overrideRedirect = false;
    std::string wmClass;
};

class X11Client {
public:
    explicit X11Client(const std::string& display) {
        int number = 0;
        connection_ = xcb_connect(display.c_str(), &number);
        if (xcb_connection_has_error(connection_)) return;
        // The X screen the display name asks for (":N.1" is the second).
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < number && roots.rem; ++i) xcb_screen_next(&roots);
        if (roots.rem) screen_ = roots.data;
    }
    ~X11Client() {
        if (connection_) xcb_disconnect(connection_);
    }
    X11Client(const X11Client&) = delete;
    X11Client& operator=(const X11Client&) = delete;

    bool connected() const { return screen_ != nullptr; }

    // What the window manager sends when the user closes a window (the title bar's close
    // button, Alt+F4): WM_PROTOCOLS with WM_DELETE_WINDOW.
    void askToClose(xcb_window_t window) {
        const xcb_atom_t protocols = atom("WM_PROTOCOLS");
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = protocols;
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    std::vector<TopLevel> viewableTopLevels() {
        std::vector<TopLevel> out;
        auto tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr);
        if (!tree) return out;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            TopLevel t;
            t.id = children[i];
            auto attributes =
                xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, t.id), nullptr);
            auto geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, t.id), nullptr);
            auto cls = xcb_get_property_reply(
                connection_, xcb_get_property(connection_, 0, t.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                nullptr);
            if (attributes) {
                t.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                t.overrideRedirect = attributes->override_redirect;
            }
            if (geometry) t.geometry = {geometry->x, geometry->y, geometry->width, geometry->height};
            if (cls) {
                const char* v = static_cast<const char*>(xcb_get_property_value(cls));
                t.wmClass.assign(v, static_cast<std::size_t>(xcb_get_property_value_length(cls)));
            }
            std::free(attributes);
            std::free(geometry);
            std::free(cls);
            if (t.viewable) out.push_back(t);
        }
        std::free(tree);
        return out;
    }

    // Tries to take the keyboard itself; false while another client holds it.
    bool canGrabKeyboard() {
        auto reply = xcb_grab_keyboard_reply(connection_,
                                             xcb_grab_keyboard(connection_, 0, screen_->root, XCB_CURRENT_TIME,
                                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                             nullptr);
        const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        if (ok) xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        return ok;
    }
    bool canGrabPointer() {
        auto reply = xcb_grab_pointer_reply(
            connection_,
            xcb_grab_pointer(connection_, 0, screen_->root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        if (ok) xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        return ok;
    }

    // The colour shown at (x, y) of the screen, as red, green, blue; all −1 when unreadable.
    struct Colour {
        int red = -1, green = -1, blue = -1;
    };
    Colour pixel(int x, int y) {
        auto reply = xcb_get_image_reply(connection_,
                                         xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                                                       static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
                                         nullptr);
        Colour c;
        // 24-bit depth in 32-bit units, blue first (the Xvfb of the tests).
        if (reply && reply->depth == 24 && xcb_get_image_data_length(reply) >= 4) {
            const uint8_t* data = xcb_get_image_data(reply);
            c = {data[2], data[1], data[0]};
        }
        std::free(reply);
        return c;
    }
    int width() const { return screen_ ? screen_->width_in_pixels : 0; }
    int height() const { return screen_ ? screen_->height_in_pixels : 0; }

private:
    xcb_atom_t atom(const char* name) {
        auto reply =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t out = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return out;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

}  // namespace kavlo::lock::test
