// --help and --version of the tools, as their first argument: the usage
// line and help text on standard output, or "NAME VERSION" (the library's
// version, which is the release's).
#pragma once
#include <cstdio>
#include <cstring>

#include "rk6.h"

// True when argv[1] asks for help or the version, which is then printed;
// `more`, when given, adds to the help what only the running tool knows.
inline bool tool_info(int argc, char **argv, const char *name, const char *usage, const char *help,
                      void (*more)(FILE *) = nullptr) {
    if (argc < 2) return false;
    if (!std::strcmp(argv[1], "--version")) {
        std::printf("%s %s\n", name, RK6_VERSION);
        return true;
    }
    if (!std::strcmp(argv[1], "--help")) {
        std::fputs(usage, stdout);
        std::fputs(help, stdout);
        if (more) more(stdout);
        return true;
    }
    return false;
}
