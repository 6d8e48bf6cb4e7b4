// rk6key: presses, releases, taps or types keys into a running rk6d, as if
// they were used in its window. One server connection, one injected event
// per key transition; the server's layout decides what the keys produce.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <array>

#include "rk6.h"
#include "tool_info.h"

namespace {

struct key_name {
    const char *name;
    int code; // the window kit's key number
};

// Searched in this order; the first match counts.
constexpr std::array<key_name, 34> key_names{{
    {"SPACE", 32},         {"ENTER", 257},         {"ESCAPE", 256},      {"TAB", 258},
    {"BACKSPACE", 259},    {"INSERT", 260},        {"DELETE", 261},      {"RIGHT", 262},
    {"LEFT", 263},         {"DOWN", 264},          {"UP", 265},          {"PAGE_UP", 266},
    {"PAGE_DOWN", 267},    {"HOME", 268},          {"END", 269},         {"CAPS_LOCK", 280},
    {"NUM_LOCK", 282},     {"LEFT_SHIFT", 340},    {"RIGHT_SHIFT", 344}, {"LEFT_CONTROL", 341},
    {"RIGHT_CONTROL", 345}, {"LEFT_ALT", 342},     {"RIGHT_ALT", 346},   {"MINUS", 45},
    {"EQUAL", 61},         {"COMMA", 44},          {"PERIOD", 46},       {"SLASH", 47},
    {"SEMICOLON", 59},     {"APOSTROPHE", 39},     {"GRAVE_ACCENT", 96}, {"LEFT_BRACKET", 91},
    {"RIGHT_BRACKET", 93}, {"BACKSLASH", 92},
}};

constexpr int KEY_SPACE = 32;
constexpr int KEY_ENTER = 257;
constexpr int KEY_LEFT_SHIFT = 340;

// The key code an argument names, or -1. Character classes are the C
// locale's (the program never sets another).
int resolve_key(const char *s) {
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 && !s[1]) {
        if (std::isalpha(c0)) return std::toupper(c0);
        if (std::isdigit(c0)) return c0;
    }
    if ((c0 == 'F' || c0 == 'f') && std::isdigit(static_cast<unsigned char>(s[1]))) {
        const long n = std::strtol(s + 1, nullptr, 10);
        if (n >= 1 && n <= 25) return 289 + static_cast<int>(n);
    }
    if (strncasecmp(s, "KP_", 3) == 0 && std::isdigit(static_cast<unsigned char>(s[3])))
        return 272 + static_cast<unsigned char>(s[3]);
    for (const auto &k : key_names)
        if (strcasecmp(s, k.name) == 0) return k.code;
    return -1;
}

// One event; a failure ends the tool at once (earlier events stay sent).
void inject(int fd, int code, int pressed) {
    if (rk6_inject_key(fd, code, pressed) < 0) {
        std::perror("rk6key: inject");
        std::exit(1);
    }
}

void tap(int fd, int code) {
    inject(fd, code, 1);
    inject(fd, code, 0);
}

// The first character of text that cannot be typed, or 0.
unsigned char untypable(const char *text) {
    for (const char *p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c != '\r' && c != '\n' && c != ' ' && !std::isalnum(c)) return c;
    }
    return 0;
}

// Text that untypable() passed.
void type_text(int fd, const char *text) {
    for (const char *p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n') {
            tap(fd, KEY_ENTER);
        } else if (c == ' ') {
            tap(fd, KEY_SPACE);
        } else if (std::isdigit(c)) {
            tap(fd, c);
        } else if (std::islower(c)) {
            tap(fd, std::toupper(c));
        } else {
            inject(fd, KEY_LEFT_SHIFT, 1);
            tap(fd, c);
            inject(fd, KEY_LEFT_SHIFT, 0);
        }
    }
}

constexpr const char *USAGE = "usage: rk6key press|release|tap KEY...   |   rk6key type TEXT\n";

constexpr const char *HELP =
    "\n"
    "Presses, releases or taps keys on the running rk6d, or types TEXT, as if\n"
    "they were used in its window. No server is started unless RK6_AUTOSTART\n"
    "is set (to anything but 0 or off).\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 when every key was sent, 1 when there is no server or a key\n"
    "cannot be sent, 2 for a usage error. See rk6key(1).\n"
    "\n"
    "TEXT: letters, digits, spaces and newlines. KEY, in any case: a letter, a\n"
    "digit, F1-F25, KP_0-KP_9, or one of";

// The names of the key table, after HELP, in lines of at most 78 columns.
void key_list(FILE *out) {
    int col = 80;
    for (const auto &k : key_names) {
        const int w = static_cast<int>(std::strlen(k.name)) + 1;
        if (col + w > 78) {
            std::fputs("\n ", out);
            col = 1;
        }
        std::fprintf(out, " %s", k.name);
        col += w;
    }
    std::fputs(".\n", out);
}

} // namespace

int main(int argc, char **argv) {
    if (tool_info(argc, argv, "rk6key", USAGE, HELP, key_list)) return 0;
    if (argc < 3) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Everything is checked before anything is sent: a mistyped name never
    // leaves the keys before it held down.
    const char *action = argv[1];
    const bool typing = std::strcmp(action, "type") == 0;
    const int first_key = 2, end_key = typing ? first_key : argc;
    for (int i = first_key; i < end_key; ++i) {
        if (resolve_key(argv[i]) < 0) {
            std::fprintf(stderr, "rk6key: no key called %s\n", argv[i]);
            return 1;
        }
    }
    const bool press = std::strcmp(action, "press") == 0, release = std::strcmp(action, "release") == 0;
    if (!typing && !press && !release && std::strcmp(action, "tap") != 0) {
        std::fprintf(stderr, "rk6key: %s?\n", action);
        return 2;
    }
    if (typing) {
        if (const unsigned char c = untypable(argv[2])) {
            std::fprintf(stderr, "rk6key: cannot type '%c'\n", c);
            return 1;
        }
    }
    // Talk to a running server; start one only when the user asked for it.
    setenv("RK6_AUTOSTART", "0", 0);
    const int fd = rk6_sys_open();
    if (fd < 0) {
        std::fputs("rk6key: no display server\n", stderr);
        return 1;
    }
    if (typing) {
        type_text(fd, argv[2]);
        return 0;
    }
    for (int i = first_key; i < end_key; ++i) {
        const int code = resolve_key(argv[i]);
        if (press)
            inject(fd, code, 1);
        else if (release)
            inject(fd, code, 0);
        else
            tap(fd, code);
    }
    return 0;
}
