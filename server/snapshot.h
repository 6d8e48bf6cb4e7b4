// The presented picture: as a file (PNG or PPM by its name), written each
// time a client goes, and in pieces as the reply to REQ_SHOT.
//
// Neither costs the loop more than other requests do. The picture is taken
// as its raster (at most 1024 x 768) under the display lock; the picture at
// --scale is made from it a piece at a time, for a reply, or whole on the
// snapshot writer's thread, which also encodes and writes the file.
#pragma once
#include <cstdint>
#include <memory>

struct client;

// A picture as presented at one moment, kept as its raster in RGB: each
// raster pixel is a scale x scale square of the picture. Where the picture
// is no whole multiple of the raster, the picture itself is kept (scale 1).
struct shot_picture {
    int w = 0, h = 0; // the picture
    int raster_w = 0, raster_h = 0, scale = 1;
    std::unique_ptr<uint8_t[]> rgb; // raster_w x raster_h triples, row by row
};

// The picture presented now; null when there is none or no memory for it.
// A picture equal to the last one taken that is still held is shared.
std::shared_ptr<const shot_picture> snapshot_take();
// Rows [first, first + rows) of the picture as RGB triples, row by row.
void snapshot_rows(const shot_picture &p, uint32_t first, uint32_t rows, uint8_t *out);

// Answers a REQ_SHOT for rows from first on (see rk6_shot). Row 0 asks for
// a new picture and drops the one held: the client waits (shot_wait 1) for
// the next frame boundary, so a program that asks for vsync when its frame
// is drawn is never taken half-way. Later rows come from the picture held,
// until its last row is sent.
void snapshot_request(client &c, uint32_t first);
// A frame boundary: the tick (tick true), or a client's request for vsync.
// The clients waiting for a picture get the one taken now, shared, and its
// first piece, unless a vsync-paced program is still drawing (its wait
// ended at the last tick and it has not asked again): its request is then
// the boundary, or the tick after, when it has not asked for a whole
// period. No one waits past the second tick after asking. One picture is
// taken a frame period: a vsync request after the period's picture leaves
// those waiting to the tick.
void snapshot_boundary(bool tick);

// The picture now, to be written to path by the writer thread: files land
// in the order asked, and a picture not yet started when a newer one comes
// is dropped for it, so the file ends with the newest.
void snapshot_write(const char *path);
// The number of the last picture asked of snapshot_write while it is not
// yet in its file, else 0. A client that comes meanwhile waits for it
// (client.snap_seq): it is served when the file is written.
uint64_t snapshot_unwritten();
// The server is going: pictures asked for from now on are kept for
// snapshot_finish.
void snapshot_closing();
// Waits for a file being written, stops the writer thread and writes the
// last picture asked for, here: it is in its file (or failed) on return.
void snapshot_finish();
