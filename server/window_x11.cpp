// Window layer on plain Xlib. One display connection and one window, both
// owned by the presenter thread: nothing here is called from elsewhere, so
// Xlib runs without its own locking. This file opens the display and the
// window and runs their events; window_x11_picture.cpp takes the pictures
// into the window.
//
// Key events become window key codes by the key's position (its
// XKB key name), so the host's layout does not stand between the key and
// the Rookwell's; keys without a known position fall back to their
// unshifted keysym. Typed text goes through the
// built-in input method (XMODIFIERS "@im=none", so no external one is
// involved) and reaches the keyboard as Unicode code points.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "keyboard.h"
#include "keynames.h"
#include "window.h"
#include "window_x11.h"

namespace x11 {
Display *dpy = nullptr;
Visual *vis = nullptr;
int depth = 0;
Window win = 0;
GC gc = nullptr;
int ww = 0, wh = 0;
bool shm_offered = false;
bool render_ok = false;
bool render_pad = false;
XRenderPictFormat *win_format = nullptr;
Picture win_pict = 0;
int x_error = 0;
bool lost = false;
} // namespace x11

using namespace x11;

namespace {

// ---- X keysym to window key code ----

struct keysym_key {
    unsigned long keysym;
    int key;
};

// Keys outside the letter and digit ranges. Keypad keys appear twice: by the
// symbol they have with Num Lock on (looked up first) and by the cursor
// symbol they have without it, so the key code does not depend on Num Lock;
// the decoder keeps its own Num Lock state.
constexpr keysym_key kKeysyms[] = {
    {XK_space, 32},          {XK_apostrophe, 39},    {XK_comma, 44},          {XK_minus, 45},
    {XK_period, 46},         {XK_slash, 47},         {XK_semicolon, 59},      {XK_equal, 61},
    {XK_bracketleft, 91},    {XK_backslash, 92},     {XK_bracketright, 93},   {XK_grave, 96},
    {XK_less, 161}, // the extra key beside left Shift on 105-key keyboards
    {XK_Escape, 256},        {XK_Return, 257},       {XK_Tab, 258},           {XK_ISO_Left_Tab, 258},
    {XK_BackSpace, 259},     {XK_Insert, 260},       {XK_Delete, 261},        {XK_Right, 262},
    {XK_Left, 263},          {XK_Down, 264},         {XK_Up, 265},            {XK_Prior, 266},
    {XK_Next, 267},          {XK_Home, 268},         {XK_End, 269},           {XK_Caps_Lock, 280},
    {XK_Scroll_Lock, 281},   {XK_Num_Lock, 282},     {XK_Print, 283},         {XK_Pause, 284},
    {XK_KP_0, 320},          {XK_KP_1, 321},         {XK_KP_2, 322},          {XK_KP_3, 323},
    {XK_KP_4, 324},          {XK_KP_5, 325},         {XK_KP_6, 326},          {XK_KP_7, 327},
    {XK_KP_8, 328},          {XK_KP_9, 329},         {XK_KP_Decimal, 330},    {XK_KP_Separator, 330},
    {XK_KP_Divide, 331},     {XK_KP_Multiply, 332},  {XK_KP_Subtract, 333},   {XK_KP_Add, 334},
    {XK_KP_Enter, 335},      {XK_KP_Equal, 336},
    {XK_KP_Insert, 320},     {XK_KP_End, 321},       {XK_KP_Down, 322},       {XK_KP_Next, 323},
    {XK_KP_Left, 324},       {XK_KP_Begin, 325},     {XK_KP_Right, 326},      {XK_KP_Home, 327},
    {XK_KP_Up, 328},         {XK_KP_Prior, 329},     {XK_KP_Delete, 330},
    {XK_Shift_L, 340},       {XK_Control_L, 341},    {XK_Alt_L, 342},         {XK_Meta_L, 342},
    {XK_Super_L, 343},       {XK_Shift_R, 344},      {XK_Control_R, 345},     {XK_Alt_R, 346},
    {XK_Meta_R, 346},        {XK_ISO_Level3_Shift, 346}, {XK_Mode_switch, 346}, {XK_Super_R, 347},
    {XK_Menu, 348},
};

constexpr int KEY_F1 = 290, N_FKEYS = 25; // F1 .. F25 are 290 .. 314

// ---- display and window ----

void x11_title(const char *t);

Colormap cmap = 0; // ours when the visual is not the default one
int pw = 0, ph = 0; // the size of the pictures it shows (x11_open)
Atom wm_protocols, wm_delete, net_wm_name, utf8_string, net_wm_state, net_wm_state_fullscreen,
    net_wm_state_max_vert, net_wm_state_max_horz;
XIM xim = nullptr;
XIC xic = nullptr;
key_positions key_at; // window key of each keycode by position, -1 = none
win_held_keys held;    // released when the window loses focus

bool repaint = false; // events asked for the picture to be shown again

int on_x_error(Display *, XErrorEvent *e) {
    x_error = e->error_code;
    return 0;
}

// Xlib's default reaction to a broken connection ends the process; here it
// only marks the connection lost, and the layer reports the window gone.
int on_io_error(Display *) { return 0; }
void on_io_exit(Display *, void *) { lost = true; }

// Window key code of a key event: by the key's position where it has one
// the table knows; otherwise the keypad by its Num Lock symbol and every
// other key by its symbol without modifiers.
int key_of_event(XKeyEvent *e) {
    if (e->keycode < key_at.size() && key_at[e->keycode] != WIN_KEY_UNKNOWN) return key_at[e->keycode];
    const KeySym numlocked = XLookupKeysym(e, 1);
    if (win_keysym_is_keypad_number(numlocked)) return win_key_of_keysym(numlocked);
    return win_key_of_keysym(XLookupKeysym(e, 0));
}

// True when the event's keysym is one the key gives beyond Shift in the
// active group, that is, with the host's AltGr (or another level key).
bool beyond_shift(XKeyEvent *e) {
    char text[8];
    KeySym ks = NoSymbol;
    XLookupString(e, text, sizeof text, &ks, nullptr);
    if (ks == NoSymbol) return false;
    const auto kc = static_cast<KeyCode>(e->keycode);
    const int group = XkbGroupForCoreState(e->state);
    return ks != XkbKeycodeToKeysym(dpy, kc, group, 0) && ks != XkbKeycodeToKeysym(dpy, kc, group, 1);
}

void put_utf8_chars(const char *s, int n) {
    for (int i = 0; i < n;) {
        const auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > n) return; // not UTF-8 after all
        uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (int k = 1; k < len; k++) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return;
            cp = cp << 6 | (c & 0x3F);
        }
        i += len;
        win_type(cp);
    }
}

// Text typed by a key press, as code points.
void typed_chars(XKeyEvent *e) {
    char text[64];
    KeySym ks = NoSymbol;
    if (xic) {
        Status st = 0;
        const int n = Xutf8LookupString(xic, e, text, sizeof text, &ks, &st);
        if (st == XLookupChars || st == XLookupBoth) put_utf8_chars(text, n);
        return;
    }
    // No input method: the keysym itself names the character for Latin-1
    // and for the keysyms that carry a Unicode value.
    XLookupString(e, text, sizeof text, &ks, nullptr);
    if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF))
        keyboard_char(static_cast<uint32_t>(ks));
    else if ((ks & 0xFF000000) == 0x01000000 && (ks & 0xFFFFFF) >= 0xA0 && (ks & 0xFFFFFF) <= 0x10FFFF)
        keyboard_char(static_cast<uint32_t>(ks & 0xFFFFFF));
}

enum class ev_result { on, gone };

ev_result handle(XEvent &ev) {
    // The input method sees every event first; a key press it keeps (part
    // of a compose sequence) still counts as a key, but types nothing yet.
    const bool filtered = XFilterEvent(&ev, None);
    if (ev.type == MappingNotify) { // names no window
        XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.xmapping.request == MappingKeyboard) key_positions_load(dpy, key_at);
        return ev_result::on;
    }
    if (ev.xany.window != win) return ev_result::on; // left over from a replaced window
    switch (ev.type) {
    case KeyPress:
    case KeyRelease: {
        const bool pressed = ev.type == KeyPress;
        // Keycode 0 is text the input method composed, with no key behind it.
        if (ev.xkey.keycode != 0) {
            win_key_event(held, ev.xkey.keycode, key_of_event(&ev.xkey), pressed, beyond_shift(&ev.xkey));
        }
        if (pressed && !filtered) typed_chars(&ev.xkey);
        break;
    }
    case FocusIn:
        if (xic) XSetICFocus(xic);
        break;
    case FocusOut:
        if (ev.xfocus.detail == NotifyInferior) break;
        if (xic) XUnsetICFocus(xic);
        win_release_held(held);
        break;
    case Expose:
        if (ev.xexpose.count == 0) repaint = true;
        break;
    case ConfigureNotify:
        if (ev.xconfigure.window == win && (ev.xconfigure.width != ww || ev.xconfigure.height != wh)) {
            ww = ev.xconfigure.width;
            wh = ev.xconfigure.height;
            placed = false;
            repaint = true;
        }
        break;
    case ClientMessage:
        if (ev.xclient.message_type == wm_protocols && ev.xclient.format == 32 &&
            static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete)
            return ev_result::gone;
        break;
    case DestroyNotify:
        if (ev.xdestroywindow.window == win) {
            win = 0; // already gone: nothing to destroy
            return ev_result::gone;
        }
        break;
    default:
        break;
    }
    return ev_result::on;
}

// Drops the window and what belongs to it; the display stays open. After a
// lost connection the calls still release Xlib's memory; what they would
// send fails quietly through the handlers above.
void drop_window() {
    drop_pictures();
    if (xic) XDestroyIC(xic);
    xic = nullptr;
    if (gc) XFreeGC(dpy, gc);
    gc = nullptr;
    if (win) {
        XSelectInput(dpy, win, NoEventMask); // no DestroyNotify for a window we drop
        XDestroyWindow(dpy, win);
        XFlush(dpy);
    }
    win = 0;
    ww = wh = pw = ph = 0;
    repaint = false;
    win_forget_held(held);
}

void drop_display() {
    drop_window();
    if (!dpy) return;
    if (xim) XCloseIM(xim);
    if (cmap) XFreeColormap(dpy, cmap);
    XCloseDisplay(dpy);
    xim = nullptr;
    cmap = 0;
    dpy = nullptr;
}

// A TrueColor visual of 15 to 32 bits, preferably the default one; false
// when the display has none (as one with only 8-bit visuals).
bool usable_visual(Display *d, XVisualInfo &vi) {
    const int scr = DefaultScreen(d);
    Visual *v = DefaultVisual(d, scr);
    if (v->c_class == TrueColor && DefaultDepth(d, scr) >= 15 && DefaultDepth(d, scr) <= 32) {
        vi = {};
        vi.visual = v;
        vi.visualid = XVisualIDFromVisual(v);
        vi.depth = DefaultDepth(d, scr);
        return true;
    }
    // Depth 32 last: its alpha channel would make the black bars clear
    // under a compositing window manager.
    for (int want : {24, 30, 16, 15, 32})
        if (XMatchVisualInfo(d, scr, want, TrueColor, &vi)) return true;
    return false;
}

bool open_display() {
    win_use_builtin_input_method();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
    lost = false;
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
    const int scr = DefaultScreen(dpy);

    XVisualInfo vi;
    if (!usable_visual(dpy, vi)) {
        XCloseDisplay(dpy);
        dpy = nullptr;
        return false;
    }
    vis = vi.visual;
    depth = vi.depth;
    if (vis != DefaultVisual(dpy, scr)) cmap = XCreateColormap(dpy, RootWindow(dpy, scr), vis, AllocNone);

    wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    utf8_string = XInternAtom(dpy, "UTF8_STRING", False);
    net_wm_state = XInternAtom(dpy, "_NET_WM_STATE", False);
    net_wm_state_fullscreen = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
    net_wm_state_max_vert = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    net_wm_state_max_horz = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False);

    // Held keys then repeat as presses without releases in between.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    keyboard_host_repeats_paired(!supported);

    shm_offered = XShmQueryExtension(dpy);
    // Transforms and filters came with RENDER 0.6.
    int ev_base = 0, err_base = 0, major = 0, minor = 0;
    render_ok = false;
    if (XRenderQueryExtension(dpy, &ev_base, &err_base) && XRenderQueryVersion(dpy, &major, &minor) &&
        (major > 0 || minor >= 6)) {
        win_format = XRenderFindVisualFormat(dpy, vis);
        render_ok = win_format != nullptr;
        render_pad = major > 0 || minor >= 10;
    }
    key_positions_load(dpy, key_at);

    if (XSetLocaleModifiers("")) xim = XOpenIM(dpy, nullptr, nullptr, nullptr);
    return true;
}

// The 32-bit items of a window property (atoms, cardinals); empty when
// there is no such property of that type.
std::vector<unsigned long> property(Display *d, Window w, Atom name, Atom type) {
    std::vector<unsigned long> items;
    Atom got = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    if (name == None) return items; // an atom nobody made: no window has it
    if (XGetWindowProperty(d, w, name, 0, 1024, False, type, &got, &format, &n, &after, &data) == Success && data &&
        got == type && format == 32) {
        // Format 32 comes as longs, sign-extended where longs are wider:
        // each item is the 32 bits the X server holds (0xFFFFFFFF, not -1).
        const auto *v = reinterpret_cast<const unsigned long *>(data);
        for (unsigned long i = 0; i < n; i++) items.push_back(v[i] & 0xFFFFFFFFul);
    }
    if (data) XFree(data);
    return items;
}

bool has(const std::vector<unsigned long> &items, Atom a) {
    return std::find(items.begin(), items.end(), a) != items.end();
}

// Whether the window manager keeps the window's size: full screen or
// maximised both ways. A window full screen without a window manager keeps
// its own state, so it counts too.
bool size_is_held() {
    const std::vector<unsigned long> st = property(dpy, win, net_wm_state, XA_ATOM);
    return has(st, net_wm_state_fullscreen) || (has(st, net_wm_state_max_vert) && has(st, net_wm_state_max_horz));
}

bool create_window(int w, int h) {
    const int scr = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, scr);
    // Full screen is the window manager's to give. Without one that offers
    // it, the window takes the whole screen itself.
    const bool fullscreen = win_opts().fullscreen;
    if (fullscreen &&
        !has(property(dpy, root, XInternAtom(dpy, "_NET_SUPPORTED", False), XA_ATOM), net_wm_state_fullscreen)) {
        w = DisplayWidth(dpy, scr);
        h = DisplayHeight(dpy, scr);
    }
    XSetWindowAttributes a{};
    a.background_pixel = 0; // black in every TrueColor visual
    a.border_pixel = 0;
    a.colormap = cmap ? cmap : DefaultColormap(dpy, scr);
    a.event_mask = KeyPressMask | KeyReleaseMask | FocusChangeMask | ExposureMask | StructureNotifyMask;
    x_error = 0;
    win = XCreateWindow(dpy, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, depth, InputOutput,
                        vis, CWBackPixel | CWBorderPixel | CWColormap | CWEventMask, &a);
    if (!win) return false;

    // Any size from a readable minimum, any aspect: the picture is fitted.
    XSizeHints *size = XAllocSizeHints();
    if (size) {
        size->flags = PMinSize;
        size->min_width = MIN_WINDOW_W;
        size->min_height = MIN_WINDOW_H;
        XSetWMNormalHints(dpy, win, size);
        XFree(size);
    }
    // Read by the window manager when the window is mapped.
    if (fullscreen)
        XChangeProperty(dpy, win, net_wm_state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&net_wm_state_fullscreen), 1);
    XWMHints *hints = XAllocWMHints();
    if (hints) {
        hints->flags = InputHint | StateHint;
        hints->input = True;
        hints->initial_state = NormalState;
        XSetWMHints(dpy, win, hints);
        XFree(hints);
    }
    XClassHint *cls = XAllocClassHint();
    if (cls) {
        char name[] = "rk6d", klass[] = "Rookwell";
        cls->res_name = name;
        cls->res_class = klass;
        XSetClassHint(dpy, win, cls);
        XFree(cls);
    }
    XSetWMProtocols(dpy, win, &wm_delete, 1);
    gc = XCreateGC(dpy, win, 0, nullptr);
    if (render_ok) win_pict = XRenderCreatePicture(dpy, win, win_format, 0, nullptr);
    ww = w;
    wh = h;
    x11_title("Rookwell");

    if (xim) {
        xic = XCreateIC(xim, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win, XNFocusWindow,
                        win, nullptr);
        long im_events = 0;
        if (xic && !XGetICValues(xic, XNFilterEvents, &im_events, nullptr) && im_events)
            XSelectInput(dpy, win, a.event_mask | im_events);
    }
    XMapWindow(dpy, win);
    XSync(dpy, False);
    return x_error == 0 && !lost;
}

// The end of a window that is gone: everything is released.
int window_gone() {
    drop_display();
    return -1;
}

int run_events() {
    while (!lost && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (handle(ev) == ev_result::gone) return window_gone();
    }
    if (repaint && !lost) {
        repaint = false;
        show_again();
    }
    return lost ? window_gone() : 0;
}

} // namespace

int win_key_of_keysym(unsigned long ks) {
    if (ks >= XK_a && ks <= XK_z) return static_cast<int>(ks - XK_a) + 'A';
    if (ks >= XK_A && ks <= XK_Z) return static_cast<int>(ks - XK_A) + 'A';
    if (ks >= XK_0 && ks <= XK_9) return static_cast<int>(ks - XK_0) + '0';
    if (ks >= XK_F1 && ks < XK_F1 + N_FKEYS) return static_cast<int>(ks - XK_F1) + KEY_F1;
    for (const keysym_key &k : kKeysyms)
        if (k.keysym == ks) return k.key;
    return WIN_KEY_UNKNOWN;
}

bool win_keysym_is_keypad_number(unsigned long ks) {
    return (ks >= XK_KP_0 && ks <= XK_KP_9) || ks == XK_KP_Decimal || ks == XK_KP_Separator;
}

namespace {

int x11_open(int w, int h) {
    const bool sane = win_size_ok(w, h);
    if (sane && win) {
        if (w == pw && h == ph) return 0;
        // The same window takes pictures of the new size, where it is and
        // with the focus it has.
        pw = w;
        ph = h;
        if (!size_is_held()) {
            XResizeWindow(dpy, win, static_cast<unsigned>(w), static_cast<unsigned>(h));
            ww = w; // ahead of the ConfigureNotify, so the next frame needs no fitting
            wh = h;
            placed = false;
        }
        win_keys_reset(held);
        return 0;
    }
    if (!sane || (!dpy && !open_display()) || !create_window(w, h)) {
        drop_display();
        return win_open_failed(w, h);
    }
    pw = w;
    ph = h;
    return 0;
}

int x11_present(const uint32_t *buf, int w, int h) {
    if (!win) return 0;
    if (w > 0 && h > 0 && buf) show_frame(buf, w, h);
    return run_events();
}

int x11_pump() {
    if (!win) return 0;
    return run_events();
}

void x11_title(const char *t) {
    if (!win || lost || !t) return;
    XStoreName(dpy, win, t);
    XChangeProperty(dpy, win, net_wm_name, utf8_string, 8, PropModeReplace, reinterpret_cast<const unsigned char *>(t),
                    static_cast<int>(std::strlen(t)));
    XFlush(dpy);
}

void x11_close() { drop_display(); }

} // namespace

void win_use_builtin_input_method() {
    // Written only when it differs: other threads may read the environment,
    // and rewriting it is not safe against them.
    const char *mods = std::getenv("XMODIFIERS");
    if (!mods || std::strcmp(mods, "@im=none") != 0) setenv("XMODIFIERS", "@im=none", 1);
}

namespace {

// Why the last probe refused a display that answered.
char refusal[160];

const char *class_name(int c) {
    switch (c) {
    case StaticGray: return "StaticGray";
    case GrayScale: return "GrayScale";
    case StaticColor: return "StaticColor";
    case PseudoColor: return "PseudoColor";
    case TrueColor: return "TrueColor";
    case DirectColor: return "DirectColor";
    default: return "unknown";
    }
}

int x11_probe(win_host &out) {
    // A connection of its own, closed at once: the presenter thread opens the
    // window's connection later, and X calls stay on that thread.
    Display *d = XOpenDisplay(nullptr);
    if (!d) return -1;
    const int scr = DefaultScreen(d);
    // Refused here, before the server listens, rather than when the window
    // opens: a program that started the server would find it gone.
    XVisualInfo vi;
    if (!usable_visual(d, vi)) {
        std::snprintf(refusal, sizeof refusal,
                      "it offers no TrueColor visual of 15 to 32 bits, and its default visual is %d-bit %s",
                      DefaultDepth(d, scr), class_name(DefaultVisual(d, scr)->c_class));
        out.refusal = refusal;
        XCloseDisplay(d);
        return -1;
    }
    const Window root = DefaultRootWindow(d);
    const int screen_w = DisplayWidth(d, scr), screen_h = DisplayHeight(d, scr);
    out.work_w = screen_w;
    out.work_h = screen_h;
    // x, y, width, height for every desktop; the current one's. Any client
    // may set these: an index past the list means the first desktop's, and
    // no work area is larger than the screen.
    const std::vector<unsigned long> area = property(d, root, XInternAtom(d, "_NET_WORKAREA", True), XA_CARDINAL);
    const std::vector<unsigned long> cur = property(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", True), XA_CARDINAL);
    const size_t desktops = area.size() / 4;
    const size_t at = !cur.empty() && cur[0] < desktops ? 4 * static_cast<size_t>(cur[0]) : 0;
    if (desktops > 0 && area[at + 2] > 0 && area[at + 3] > 0) {
        out.work_w = static_cast<int>(std::min<unsigned long>(area[at + 2], static_cast<unsigned long>(screen_w)));
        out.work_h = static_cast<int>(std::min<unsigned long>(area[at + 3], static_cast<unsigned long>(screen_h)));
    }
    out.keymap = host_keymap(d);
    XCloseDisplay(d);
    return 0;
}

int x11_fd() { return dpy && !lost ? ConnectionNumber(dpy) : -1; }

// Sends what is buffered and takes in what the connection already holds,
// without waiting: after a 0 the descriptor shows the next event.
bool x11_pending() { return dpy && !lost && XEventsQueued(dpy, QueuedAfterFlush) > 0; }

bool x11_ready() { return true; } // the X server takes every frame

} // namespace

const win_layer win_x11 = {"X11",     x11_probe, x11_open,  x11_present, x11_pump,
                           x11_ready, x11_title, x11_close, x11_fd,      x11_pending};
