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

// A window's pixels as the X server holds them in a TrueColor visual of any
// depth (XGetImage's values), with the masks that say where each channel is.
struct deep_shot {
    int w = 0, h = 0;
    unsigned long mask[3] = {0, 0, 0}; // red, green, blue
    std::vector<uint32_t> px;
};

// "" when every pixel of the shot shows the picture's colour at full range:
// per channel of b bits, 0 as 0 and 255 as all ones (2^b - 1); a channel
// of more than 8 bits within one step of v * (2^b - 1) / 255, one of fewer
// the value's top b bits.
std::string range_difference(const deep_shot &shot, const picture &pic);

// The shot read back to 8 bits a channel (the top 8 bits of a deeper one,
// the bits of a shallower one repeated), and the picture as a visual with
// the shot's channels shows it, read back the same way: equal where the
// window shows the picture at full range.
picture eight_bit(const deep_shot &shot);
picture quantised(const picture &pic, const deep_shot &like);

bool call_ok(conn &c, uint16_t code, uint32_t arg = 0, const bytes &p = {});

// Something in every colour the mode has: bars, text, a blit of a gradient.
void draw(conn &c, int mode);

// Draws with a client of its own; when it goes, the server writes the
// snapshot of the picture (over the one an earlier client left), returned.
picture drawn(const server &s, const std::string &snap, const std::function<void(conn &)> &drawing);

} // namespace rk6test
