// Test support for windows of any layer: pictures drawn through a
// connection, the snapshot they leave, and screenshots compared with it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/common.h"
#include "support/server_fixture.h"

namespace rk6test {

using bytes = std::vector<uint8_t>;

// "" when equal, else where they first differ and how many pixels do.
std::string difference(const picture &a, const picture &b);

// Where a picture should land in a window of another size.
struct placement {
    int x, y, w, h;
};

// "" once a screenshot (taken by `shoot`, false without one) shows what
// `check` wants, else what the last one showed. A screenshot may take
// seconds on a loaded machine: this waits up to 15 s.
std::string screen_shows(const std::function<bool(picture &)> &shoot,
                         const std::function<std::string(const picture &)> &check);

// "" when the screenshot shows the picture scaled into `at`, pixel for
// pixel from the picture (no blending), and black around it.
std::string fitted_difference(const picture &shot, const picture &pic, placement at);

bool call_ok(conn &c, uint16_t code, uint32_t arg = 0, const bytes &p = {});

// Something in every colour the mode has: bars, text, a blit of a gradient.
void draw(conn &c, int mode);

// Draws with a client of its own; when it goes, the server writes the
// snapshot of the picture (over the one an earlier client left), returned.
picture drawn(const server &s, const std::string &snap, const std::function<void(conn &)> &drawing);

} // namespace rk6test
