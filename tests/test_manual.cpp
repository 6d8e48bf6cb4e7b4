// The porter's manual kept whole and true: every control number and every
// function of the installed <rk6.h> has a manual entry and is found by
// `man NAME` once installed into a prefix; every page's SEE ALSO names the
// others; the worked example of each device page builds and does what its
// page says (the sound page's A4 measured at 440 Hz in a recording, the key
// page's bytes as --keylog prints them); and the README's CI block runs as
// it stands, with the demo as the program, ten times in a row.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rk6.h"
#include "support/server_fixture.h"

using namespace rk6test;

namespace {

const std::string man_dir = RK6_SOURCE_DIR "/man";

struct page {
    std::string file;                       // rk6_display.4
    std::string name;                       // rk6_display
    std::string section;                    // 4
    std::string text;                       // the source
    std::vector<std::string> names;         // of the NAME section
    std::set<std::string> entries;          // words of the .TP tags
    std::set<std::string> see_also;         // "rk6d(1)", ...
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string trim(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t\n");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\n") - a + 1);
}

bool ident_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The C identifiers of a text, each with whether a "(" follows it (spaces
// between allowed): a call or a declaration of a function.
std::vector<std::pair<std::string, bool>> identifiers(const std::string &text) {
    std::vector<std::pair<std::string, bool>> out;
    for (size_t i = 0; i < text.size();) {
        if (!ident_char(text[i]) || isdigit(static_cast<unsigned char>(text[i]))) {
            i++;
            continue;
        }
        size_t end = i;
        while (end < text.size() && ident_char(text[end])) end++;
        size_t next = end;
        while (next < text.size() && text[next] == ' ') next++;
        out.emplace_back(text.substr(i, end - i), next < text.size() && text[next] == '(');
        i = end;
    }
    return out;
}

// The functions (rk6_...) that lines holding `marker` declare or define.
std::set<std::string> functions_after(const std::string &text, const std::string &marker) {
    std::set<std::string> out;
    for (const std::string &line : lines_of(text)) {
        if (line.find(marker) == std::string::npos) continue;
        for (const auto &[name, call] : identifiers(line))
            if (call && name.rfind("rk6_", 0) == 0) {
                out.insert(name);
                break;
            }
    }
    return out;
}

// Roff escapes of the manual's examples and tags, as a reader sees them.
std::string unroff(std::string s) {
    static const std::pair<const char *, const char *> esc[] = {
        {"\\-", "-"}, {"\\e", "\\"}, {"\\(aq", "'"}, {"\\(ga", "`"}, {"\\(dq", "\""}, {"\\&", ""}, {"\\c", ""}};
    for (const auto &[from, to] : esc)
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + std::strlen(to)))
            s.replace(at, std::strlen(from), to);
    return s;
}

std::vector<page> read_pages() {
    std::vector<page> pages;
    DIR *d = opendir(man_dir.c_str());
    if (!d) return pages;
    while (dirent *e = readdir(d)) {
        const std::string f = e->d_name;
        if (f.size() < 3 || f[f.size() - 2] != '.' || !isdigit(static_cast<unsigned char>(f.back()))) continue;
        page p;
        p.file = f;
        p.name = f.substr(0, f.size() - 2);
        p.section = f.substr(f.size() - 1);
        p.text = read_file(man_dir + "/" + f);
        // NAME: the names before "\-".
        const size_t at = p.text.find("\n.SH NAME\n");
        if (at != std::string::npos) {
            const size_t from = at + 10, end = p.text.find("\\-", from);
            std::string list = p.text.substr(from, end - from);
            std::replace(list.begin(), list.end(), '\n', ' ');
            std::istringstream in(list);
            for (std::string n; std::getline(in, n, ',');)
                if (!trim(n).empty()) p.names.push_back(trim(n));
        }
        const auto ls = lines_of(p.text);
        bool in_see_also = false;
        for (size_t i = 0; i < ls.size(); i++) {
            if ((ls[i] == ".TP" || ls[i].rfind(".TP ", 0) == 0) && i + 1 < ls.size() && ls[i + 1].rfind(".", 0) == 0) {
                const std::string tag = unroff(ls[i + 1]);
                for (const auto &id : identifiers(tag)) p.entries.insert(id.first);
            }
            if (ls[i].rfind(".SH ", 0) == 0) in_see_also = ls[i] == ".SH SEE ALSO";
            if (in_see_also && ls[i].rfind(".BR ", 0) == 0) {
                std::istringstream in(ls[i].substr(4));
                std::string n, sec;
                in >> n >> sec;
                p.see_also.insert(unroff(n) + sec.substr(0, 3));
            }
        }
        pages.push_back(p);
    }
    closedir(d);
    std::sort(pages.begin(), pages.end(), [](const page &a, const page &b) { return a.file < b.file; });
    return pages;
}

// The control numbers and the functions of a header: every *IOC_* name, and
// every function it declares (RK6_API) or defines inline.
struct header_names {
    std::set<std::string> ioc, functions;
    size_t rows = 0; // of the RK6_CALLS table
};

header_names names_of_header(const std::string &path) {
    header_names h;
    const std::string text = read_file(path);
    for (const auto &id : identifiers(text)) {
        const std::string &n = id.first;
        const size_t at = n.find("IOC_");
        if (at != std::string::npos && at > 0 && n.size() > at + 4 &&
            n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos)
            h.ioc.insert(n);
    }
    h.functions = functions_after(text, "RK6_API");
    const auto inline_fns = functions_after(text, "static inline");
    h.functions.insert(inline_fns.begin(), inline_fns.end());
    for (size_t at = text.find("\n    X("); at != std::string::npos; at = text.find("\n    X(", at + 1)) h.rows++;
    return h;
}

const std::string built_header = RK6_BUILD_DIR "/include/rk6.h";

// What is wrong with the manual for these names, one line each.
std::string manual_gaps(const std::vector<page> &pages, const header_names &h) {
    std::string gaps;
    std::set<std::string> all = h.ioc;
    all.insert(h.functions.begin(), h.functions.end());
    for (const std::string &n : all) {
        std::vector<const page *> naming;
        for (const page &p : pages)
            if (std::find(p.names.begin(), p.names.end(), n) != p.names.end()) naming.push_back(&p);
        if (naming.empty()) {
            gaps += n + ": in no page's NAME section\n";
            continue;
        }
        if (naming.size() > 1) gaps += n + ": in the NAME section of " + naming[0]->file + " and " + naming[1]->file + "\n";
        if (!naming[0]->entries.count(n)) gaps += n + ": " + naming[0]->file + " has no entry (.TP) for it\n";
    }
    return gaps;
}

std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

TEST(Manual, EveryControlNumberAndFunctionHasAnEntry) {
    const auto pages = read_pages();
    ASSERT_GE(pages.size(), 10u);
    const header_names h = names_of_header(built_header);
    // The header holds them all: a number for each row of its table, and the
    // library's calls.
    EXPECT_EQ(h.ioc.size(), h.rows);
    EXPECT_TRUE(h.functions.count("rk6_open") && h.functions.count("rk6_point_arg") &&
                h.functions.count("rk6_path_prepend"));
    EXPECT_EQ(manual_gaps(pages, h), "");

    // Each page begins its NAME with its own name, and its SEE ALSO names
    // every other page.
    for (const page &p : pages) {
        SCOPED_TRACE(p.file);
        ASSERT_FALSE(p.names.empty());
        EXPECT_EQ(p.names[0], p.name);
        for (const page &q : pages) {
            if (&q != &p) {
                EXPECT_TRUE(p.see_also.count(q.name + "(" + q.section + ")")) << q.name;
            }
        }
    }
    // rk6(3) has every entry point of the library in its SYNOPSIS, and names
    // every function of its SYNOPSIS.
    const std::string text = read_file(built_header);
    const std::set<std::string> entry_points = functions_after(text, "RK6_API");
    for (const page &p : pages) {
        if (p.file != "rk6.3") continue;
        const size_t a = p.text.find(".SH SYNOPSIS"), b = p.text.find(".SH DESCRIPTION");
        const std::string syn = p.text.substr(a, b - a);
        std::set<std::string> in_synopsis;
        for (const auto &[name, call] : identifiers(syn))
            if (call && name.rfind("rk6_", 0) == 0) in_synopsis.insert(name);
        EXPECT_EQ(in_synopsis, entry_points);
        for (const std::string &f : in_synopsis)
            EXPECT_NE(std::find(p.names.begin(), p.names.end(), f), p.names.end()) << f;
    }
}

// The check above fails for a name the manual leaves out.
TEST(Manual, CheckFindsANameLeftOut) {
    auto pages = read_pages();
    const header_names h = names_of_header(built_header);
    ASSERT_EQ(manual_gaps(pages, h), "");
    for (page &p : pages) {
        p.names.erase(std::remove(p.names.begin(), p.names.end(), "GFXIOC_FBMERGE"), p.names.end());
        p.entries.erase("rk6_rd1");
    }
    EXPECT_EQ(manual_gaps(pages, h),
              "GFXIOC_FBMERGE: in no page's NAME section\nrk6_rd1: rk6.3 has no entry (.TP) for it\n");
}

// Installed into a prefix, `man NAME` finds the right page for every name of
// the installed header, and every page renders without a warning.
TEST(Manual, InstalledPagesAnswerEveryName) {
    if (sh("command -v man").code != 0) GTEST_SKIP() << "no man";
    tmpdir d;
    const std::string prefix = d.file("prefix");
    const std::string install = "cmake --install " + shell_quote(RK6_BUILD_DIR) + " --prefix " + shell_quote(prefix);
    const result inst = sh(install + " --component dev && " + install + " --component server", {}, 60000);
    ASSERT_EQ(inst.code, 0) << inst.out << inst.err;
    const header_names h = names_of_header(prefix + "/include/rk6.h");
    ASSERT_EQ(h.ioc.size(), h.rows);
    const auto pages = read_pages();
    std::map<std::string, std::string> page_of; // name -> page file
    for (const page &p : pages)
        for (const std::string &n : p.names) page_of[n] = p.file;
    const std::vector<std::string> env = {"MANPATH=" + prefix + "/share/man"};
    std::set<std::string> all = h.ioc;
    all.insert(h.functions.begin(), h.functions.end());
    std::string cmd;
    for (const std::string &n : all) cmd += "echo \"" + n + " $(man -w " + n + " 2>&1)\"; ";
    const result found = sh(cmd, env, 120000);
    ASSERT_EQ(found.code, 0) << found.err;
    std::istringstream in(found.out);
    size_t answered = 0;
    for (std::string name, path; in >> name >> path; answered++) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(page_of.count(name));
        EXPECT_EQ(path, prefix + "/share/man/man" + page_of[name].substr(page_of[name].size() - 1) + "/" +
                            page_of[name] + ".gz");
    }
    EXPECT_EQ(answered, all.size()) << found.out;
    for (const page &p : pages) {
        const result r = sh("man --warnings -P cat " + p.section + " " + p.name + " >/dev/null", env, 30000);
        EXPECT_EQ(r.code, 0) << p.file;
        EXPECT_EQ(r.err, "") << p.file;
    }
}

// The keyboard page's promise: keys typed while no program holds the
// keyboard, and keys typed after a program opened /dev/kbd (even while an
// older program holds it), are what that program's first read returns.
TEST(Manual, FirstReadGivesTheKeysThatWereWaiting) {
    server s;
    {
        conn typist(s.sock);
        for (int key : {65, 66}) {
            const rk6_inject down{key, 1, 0}, up{key, 0, 0};
            typist.call(REQ_INJECT, 0, &down, sizeof down);
            typist.call(REQ_INJECT, 0, &up, sizeof up);
        }
    }
    EXPECT_EQ(in_child(env_for(s.sock),
                       [] {
                           int null = open("/dev/null", O_RDONLY);
                           dup2(null, 0);
                           const int kbd = rk6_open(RK6_DEV_KBD, O_RDWR);
                           CHILD_CHECK(kbd >= 0);
                           char buf[16];
                           CHILD_CHECK(rk6_read(kbd, buf, sizeof buf) == 2 && buf[0] == 'a' && buf[1] == 'b');
                           return std::string();
                       }),
              "");
    conn sync(s.sock);
    conn older = claim_keyboard(s.sock, sync);
    EXPECT_EQ(in_child(env_for(s.sock),
                       [] {
                           int null = open("/dev/null", O_RDONLY);
                           dup2(null, 0);
                           const int kbd = rk6_open(RK6_DEV_KBD, O_RDWR);
                           CHILD_CHECK(kbd >= 0);
                           CHILD_CHECK(rk6_inject_key(kbd, 67, 1) == 0 && rk6_inject_key(kbd, 67, 0) == 0);
                           char buf[16];
                           CHILD_CHECK(rk6_read(kbd, buf, sizeof buf) == 1 && buf[0] == 'c');
                           return std::string();
                       }),
              "");
    EXPECT_TRUE(older.read_some(200).empty());
}

// rk6d --kill, the README's way to stop a server: with two servers running
// it stops the one the environment names (by RK6_SOCKET, or by
// XDG_RUNTIME_DIR as programs find it) and leaves the other running; with
// none there it says so and fails.
TEST(Manual, KillStopsOnlyTheServerTheEnvironmentNames) {
    server a, b; // each listens on rk6d.sock in a folder of its own
    const result kill_b = run(RK6D_PATH, {"--kill"}, {"RK6_SOCKET=" + b.sock}, 10000);
    EXPECT_EQ(kill_b.code, 0) << kill_b.err;
    int st = -1;
    ASSERT_TRUE(await_pid(b.pid, 1000, &st)); // gone when --kill returned
    b.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_FALSE(exists(b.sock));
    EXPECT_TRUE(a.running() && conn(a.sock).call(REQ_PROBE).ok);

    const result again = run(RK6D_PATH, {"--kill"}, {"RK6_SOCKET=" + b.sock}, 10000);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "rk6d: no server answers on " + b.sock + "\n");

    const std::string runtime_dir = a.sock.substr(0, a.sock.rfind('/'));
    const result kill_a = run(RK6D_PATH, {"--kill"}, {"XDG_RUNTIME_DIR=" + runtime_dir}, 10000);
    EXPECT_EQ(kill_a.code, 0) << kill_a.err;
    ASSERT_TRUE(await_pid(a.pid, 1000, &st));
    a.pid = -1;
}

namespace {

// The C programs of a page's examples (the .EX blocks that hold a main).
std::vector<std::string> examples_of(const page &p) {
    std::vector<std::string> out;
    for (size_t at = p.text.find("\n.EX\n"); at != std::string::npos; at = p.text.find("\n.EX\n", at + 1)) {
        const size_t end = p.text.find("\n.EE\n", at);
        const std::string code = unroff(p.text.substr(at + 5, end - at - 4));
        if (code.find("int main(") != std::string::npos) out.push_back(code);
    }
    return out;
}

// A page's example built against the library as a program's author builds
// it; against a sanitizer build's library, with the same runtime.
std::string build_example(const tmpdir &d, const page &p) {
#ifdef __SANITIZE_ADDRESS__
    const std::string runtime = " -fsanitize=address,undefined";
#else
    const std::string runtime;
#endif
    const auto ex = examples_of(p);
    if (ex.size() != 1) return "";
    const std::string src = d.file(p.name + ".c"), exe = d.file(p.name);
    write_file(src, ex[0]);
    const result r = sh("cc -Wall -Wextra -Werror -o " + shell_quote(exe) + " " + shell_quote(src) + " -I" +
                            shell_quote(RK6_BUILD_DIR "/include") + " " + shell_quote(RK6_BUILD_DIR "/librk6client.a") + runtime,
                        {}, 60000);
    EXPECT_EQ(r.code, 0) << p.file << ":\n" << ex[0] << r.out << r.err;
    return r.code == 0 ? exe : "";
}

// Left channel of a 16-bit stereo WAV file.
std::vector<int16_t> wav_left(const std::string &path, int *rate) {
    const std::string w = read_file(path);
    std::vector<int16_t> out;
    if (w.size() < 44 || w.compare(0, 4, "RIFF") != 0) return out;
    std::memcpy(rate, w.data() + 24, 4);
    size_t at = 12;
    while (at + 8 <= w.size()) {
        uint32_t len;
        std::memcpy(&len, w.data() + at + 4, 4);
        if (w.compare(at, 4, "data") == 0) {
            const size_t n = std::min<size_t>(len, w.size() - at - 8) / 4;
            out.resize(n);
            for (size_t i = 0; i < n; i++) std::memcpy(&out[i], w.data() + at + 8 + 4 * i, 2);
            return out;
        }
        at += 8 + len;
    }
    return out;
}

// Cycles per second of a square wave: rising crossings of +-1000.
double frequency(const std::vector<int16_t> &s, size_t from, size_t n, int rate) {
    std::vector<size_t> ups;
    bool high = s[from] > 0;
    for (size_t i = from; i < from + n && i < s.size(); i++) {
        if (high && s[i] < -1000) high = false;
        else if (!high && s[i] > 1000) {
            high = true;
            ups.push_back(i);
        }
    }
    if (ups.size() < 2) return 0;
    return static_cast<double>(ups.size() - 1) * rate / static_cast<double>(ups.back() - ups.front());
}

} // namespace

// The worked example of every page builds and does what the page says.
TEST(Manual, ExamplesBuildAndDoWhatTheirPagesSay) {
    if (sh("command -v cc").code != 0) GTEST_SKIP() << "no C compiler";
    const auto pages = read_pages();
    tmpdir d;
    const std::string wav = d.file("tune.wav");
    server s({"--record", wav, "--keylog"});
    const std::vector<std::string> env = {"RK6_SOCKET=" + s.sock, "RK6_AUTOSTART=0"};
    auto rk6key = [&](const std::string &args) {
        return sh(shell_quote(RK6_BUILD_DIR "/rk6key") + " " + args, env).code;
    };
    std::map<std::string, const page *> by_name;
    for (const page &p : pages) by_name[p.name] = &p;
    for (const char *n : {"rk6", "rk6_display", "rk6_keyboard", "rk6_sound", "rk6_netstat", "rk6_system"})
        ASSERT_TRUE(by_name.count(n)) << n;

    // rk6(3): a rectangle, then a key ends it.
    {
        const std::string exe = build_example(d, *by_name["rk6"]);
        ASSERT_FALSE(exe.empty());
        child c(exe, {}, env);
        sleep_ms(300);
        EXPECT_EQ(rk6key("tap A"), 0);
        ASSERT_TRUE(c.wait(5000));
        EXPECT_EQ(c.code(), 0) << c.err();
    }
    // rk6_display(4): the text's end as the page computes it.
    {
        const std::string exe = build_example(d, *by_name["rk6_display"]);
        ASSERT_FALSE(exe.empty());
        const result r = run(exe, {}, env, 10000);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "text ends at x = 120\n");
    }
    // rk6_keyboard(4): an arrow, a letter, Space held, then Escape alone ends it.
    {
        const page &kp = *by_name["rk6_keyboard"];
        const std::string exe = build_example(d, kp);
        ASSERT_FALSE(exe.empty());
        const size_t log_from = s.err().size();
        child c(exe, {}, env);
        sleep_ms(300);
        EXPECT_EQ(rk6key("tap UP"), 0);
        EXPECT_EQ(rk6key("tap A"), 0);
        EXPECT_EQ(rk6key("press SPACE"), 0);
        sleep_ms(200);
        EXPECT_EQ(rk6key("release SPACE"), 0);
        sleep_ms(100);
        EXPECT_EQ(rk6key("tap ESCAPE"), 0);
        ASSERT_TRUE(c.wait(5000));
        EXPECT_EQ(c.code(), 0) << c.err();
        const std::string out = c.out();
        EXPECT_NE(out.find("arrow A\n"), std::string::npos) << out;
        EXPECT_NE(out.find("key 0x61\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Space is held\n"), std::string::npos) << out;
        // The bytes the page gives for Up, Escape and A are those --keylog
        // printed, in that order.
        const std::string text = unroff(kp.text);
        const std::string up = "kbd: -> 0x1b\nkbd: -> 0x5b '['\nkbd: -> 0x41 'A'\n", esc = "kbd: -> 0x1b\n",
                          a = "kbd: -> 0x61 'a'\n";
        for (const std::string &line : {std::string("kbd: -> 0x5b '['"), std::string("kbd: -> 0x41 'A'"),
                                        std::string("kbd: -> 0x1b"), std::string("kbd: -> 0x61 'a'")})
            EXPECT_NE(text.find(line), std::string::npos) << line;
        const std::string log = s.err().substr(log_from);
        const size_t at_up = log.find(up), at_a = log.find(a, at_up), at_esc = log.rfind(esc);
        EXPECT_NE(at_up, std::string::npos) << log;
        EXPECT_NE(at_a, std::string::npos) << log;
        EXPECT_TRUE(at_esc != std::string::npos && at_esc > at_a) << log;
    }
    // rk6_netstat(4) and rk6_system(4): they run.
    {
        const std::string exe = build_example(d, *by_name["rk6_netstat"]);
        ASSERT_FALSE(exe.empty());
        const result r = run(exe, {}, env, 10000);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("address "), std::string::npos) << r.out;
    }
    {
        const std::string exe = build_example(d, *by_name["rk6_system"]);
        ASSERT_FALSE(exe.empty());
        const result r = run(exe, {}, env, 10000);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.out.size() == 14 && r.out.rfind("a die shows ", 0) == 0 && r.out[12] >= '1' &&
                    r.out[12] <= '6' && r.out[13] == '\n')
            << r.out;
    }
    // rk6_sound(4): its A4, pitch 89, is 440 Hz in the recording and lasts
    // 20 twentieths of a second.
    {
        const std::string exe = build_example(d, *by_name["rk6_sound"]);
        ASSERT_FALSE(exe.empty());
        const result r = run(exe, {}, env, 15000);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(s.stop(), 0);
        int rate = 0;
        const auto left = wav_left(wav, &rate);
        ASSERT_EQ(rate, 44100);
        size_t start = 0;
        while (start < left.size() && std::abs(left[start]) < 1000) start++;
        ASSERT_LT(start + rate, left.size());
        const double f = frequency(left, start + rate / 10, rate / 2, rate);
        EXPECT_NEAR(f, 440.0, 1.0);
        size_t end = start;
        for (size_t i = start, quiet = 0; i < left.size() && quiet < static_cast<size_t>(rate / 5); i++) {
            if (std::abs(left[i]) >= 1000) {
                end = i;
                quiet = 0;
            } else {
                quiet++;
            }
        }
        EXPECT_NEAR(static_cast<double>(end - start) / rate, 1.0, 0.02);
        EXPECT_NE(by_name["rk6_sound"]->text.find("89 is A4, 440\\~Hz"), std::string::npos);
    }
}

namespace {

// The shell block of the README's section on CI, as it stands there.
std::string readme_ci_block() {
    const std::string readme = read_file(RK6_SOURCE_DIR "/README.md");
    const size_t sec = readme.find("\n## Checking a Rookwell program in CI\n");
    if (sec == std::string::npos) return "";
    const size_t from = readme.find("\n```sh\n", sec);
    const size_t next_sec = readme.find("\n## ", sec + 1);
    if (from == std::string::npos || from > next_sec) return "";
    const size_t end = readme.find("\n```\n", from + 7);
    return readme.substr(from + 7, end - from - 6);
}

} // namespace

// The README's CI block, pasted into sh in a folder with the demo as
// ./myprogram and its kept picture as expected.png: it passes every time.
TEST(Readme, CiSnippetRunsAsWritten) {
    const std::string block = readme_ci_block();
    ASSERT_NE(block.find("./myprogram &"), std::string::npos) << block;
    int runs = 10;
    if (const char *n = std::getenv("RK6_README_RUNS")) runs = std::atoi(n);
    for (int i = 0; i < runs; i++) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        tmpdir d;
        ASSERT_TRUE(write_file(d.file("ci.sh"), block));
        ASSERT_TRUE(write_file(d.file("expected.png"), read_file(RK6_SOURCE_DIR "/examples/demo-expected.png")));
        ASSERT_EQ(symlink(RK6_BUILD_DIR "/rk6demo", d.file("myprogram").c_str()), 0);
        const std::string path = std::string("PATH=" RK6_BUILD_DIR ":") + std::getenv("PATH");
        const result r = sh("cd " + shell_quote(d.path) + " && sh ci.sh", {path}, 90000);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_GT(file_size(d.file("tune.wav")), 44u);
    }
}
