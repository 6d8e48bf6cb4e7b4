// The shared test helpers themselves: a child's environment, output and
// time limit; a forked child's status and errors; the frequency measurement
// the sound tests rely on.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/pulse.h"

using namespace rk6test;

// Runs small shell commands, forked functions and computed sine waves through the helpers and
// compares what comes back with answers known beforehand. The first test plants variables in its
// own environment, lets each child change its copy through the settings it is given, and removes
// them at the end so that later tests in this process do not inherit them.
TEST(Support, ChildEnvironmentSetsAndRemovesOnlyWhatItNames) {
    setenv("RK6T_A", "a0", 1);
    setenv("RK6T_B", "b0", 1);
    setenv("RK6_SOCKET", "/elsewhere.sock", 1);
    const struct {
        std::vector<std::string> set;
        const char *seen; // RK6T_A|RK6T_B|RK6_SOCKET as the child sees them
    } cases[] = {
        {{}, "a0|b0|-"},
        {{"RK6T_A=a1"}, "a1|b0|-"},
        {{"RK6T_A"}, "-|b0|-"},
        {{"RK6T_A="}, "|b0|-"},
        {{"RK6_SOCKET=/mine.sock", "RK6T_B"}, "a0|-|/mine.sock"},
    };
    for (const auto &c : cases) {
        // The form ${X--} prints a dash only when X is unset, so RK6T_A= shows as nothing and a
        // bare RK6T_A as a dash.
        const result r = sh("printf '%s|%s|%s' \"${RK6T_A--}\" \"${RK6T_B--}\" \"${RK6_SOCKET--}\"", c.set);
        EXPECT_EQ(r.out, c.seen) << (c.set.empty() ? "nothing set" : c.set[0]);
    }
    unsetenv("RK6T_A");
    unsetenv("RK6T_B");
    unsetenv("RK6_SOCKET");
}

TEST(Support, RunKeepsOutputStatusAndTimeLimit) {
    const result r = sh("echo out; echo err >&2; exit 3");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    // The program would sleep 10 s and its limit is 200 ms: coming back within 5 s shows it was
    // cut short, not waited out.
    const int64_t t0 = now_us();
    const result slow = run("sleep", {"10"}, {}, 200);
    EXPECT_EQ(slow.code, -1) << "a program past its time is killed";
    EXPECT_LT(now_us() - t0, 5000000);

    EXPECT_EQ(run("/nonexistent/program", {}).code, -1);
}

TEST(Support, ForkedChildReportsStatusErrorsAndSignals) {
    std::string err;
    EXPECT_EQ(in_child({{"RK6T_C", "c"}},
                       [] {
                           std::fprintf(stderr, "to stderr %s", getenv("RK6T_C"));
                           return 7;
                       },
                       &err),
              7);
    EXPECT_EQ(err, "to stderr c");
    // raise() does not return here, so the result is 100 + 9 = 109.
    EXPECT_EQ(in_child({}, [] { return raise(SIGKILL); }), 100 + SIGKILL);

    EXPECT_EQ(in_child({}, [] { return std::string(); }), "");
    EXPECT_EQ(in_child({}, [] { return std::string("what failed"); }), "what failed");
    // An empty string means success in this form, so a child killed before it could return one has
    // to yield a text instead.
    const std::string killed = in_child({}, [] {
        raise(SIGKILL);
        return std::string();
    });
    EXPECT_NE(killed.find("signal 9"), std::string::npos) << killed;
}

TEST(Support, MeasureFindsTheFrequencyAcrossAGap) {
    const struct {
        double hz;
        int gap; // frames of silence in the middle
    } cases[] = {{440.0, 0}, {1000.0, 0}, {517.946, 220}, {1000.0, 441}};
    for (const auto &c : cases) {
        std::vector<int16_t> v(REC_RATE / 4, 0); // quiet lead-in
        for (int i = 0; i < REC_RATE * 3 / 2; ++i) {
            // Silence replaces samples while i runs on, so the wave after the gap keeps the phase
            // it would have had.
            if (c.gap && i >= REC_RATE * 3 / 4 && i < REC_RATE * 3 / 4 + c.gap) {
                v.push_back(0);
                continue;
            }
            v.push_back(int16_t(std::lround(12000 * std::sin(2 * M_PI * c.hz * i / REC_RATE))));
        }
        v.resize(v.size() + REC_RATE / 4, 0);
        const measured m = measure(v);
        SCOPED_TRACE(std::to_string(c.hz) + " Hz, gap " + std::to_string(c.gap));
        EXPECT_NEAR(m.hz, c.hz, c.hz * 0.001);
        // The same length is expected with and without a gap: silence inside the tone counts as
        // part of it.
        EXPECT_NEAR(m.loud, REC_RATE * 3 / 2, REC_RATE / c.hz); // quiet edges of the first and last cycle
        EXPECT_EQ(m.broken > 0, c.gap > 0);
    }
    EXPECT_EQ(measure(std::vector<int16_t>(REC_RATE, 0)).hz, 0) << "silence has no frequency";
}
