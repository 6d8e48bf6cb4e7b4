// Presenter thread: shows display memory in the window.
#pragma once
#include <cstdint>

int presenter_start(int wake_write_fd); // 0, or -1 if the thread cannot start
void presenter_mark_dirty();
// The frame tick: shows what is left to show, if anything.
void presenter_wake();
// A client asked for vsync, so its frame is finished: a picture that changed
// since the last present is shown now rather than at the next tick.
void presenter_frame_done();
// Stops and joins the thread. With a limit, false when the thread has not
// ended within limit_ms (a window system that no longer answers): it is
// left running, and only a process that ends at once may follow.
bool presenter_stop(int limit_ms = -1);
uint64_t presenter_stats(uint64_t *us, uint64_t *idle_pumps);
// The median time from a finished frame to its picture handed to the
// window, in microseconds; 0 before any.
uint64_t presenter_finish_median_us();
