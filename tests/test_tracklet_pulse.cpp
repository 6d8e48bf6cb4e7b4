// tracklet end to end through a real sound server: a private PulseAudio
// daemon with a null sink, rk6d on its default backends, and a recorder on
// the sink's monitor. The generated module's note must be heard at its
// frequency.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/pulse.h"
#include "support/server_fixture.h"
#include "test_tracklet_mod.h"

using namespace rk6test;

TEST(TrackletPulse, ModuleIsHeardAtItsNoteFrequency) {
    fixed_names_lock lock;
    const pulse_recording p;
    if (!p.pa.up) GTEST_SKIP() << "PulseAudio cannot start here: " << p.pa.why_not();
    ASSERT_TRUE(p.awake()) << "sink latency " << p.latency << " us";

    server s({}, true, false, p.pa.env);
    ASSERT_TRUE(s.running());

    modgen::song song;
    song.rows = 12; // 1.44 s
    const std::string mod = p.pa.rt.file("note.mod");
    ASSERT_TRUE(write_file(mod, modgen::make(song)));
    const size_t from = p.rec.bytes();
    auto env_tool = p.pa.env;
    env_tool.push_back("RK6_SOCKET=" + s.sock);
    env_tool.push_back("RK6_AUTOSTART=0");
    const auto r = run(TRACKLET_PATH, {mod, "100", "1"}, env_tool, 10000);
    EXPECT_EQ(r.code, 0) << r.err;
    sleep_ms(300); // what the sink still holds reaches the recorder
    const auto v = p.rec.samples(from);
    expect_heard("tracklet", v, modgen::note_hz(song));
    EXPECT_EQ(s.err().find("into the void"), std::string::npos) << "rk6d did not reach the sound server";
}
