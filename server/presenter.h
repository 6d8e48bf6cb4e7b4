// Presenter thread: shows display memory in the window.
#pragma once
#include <cstdint>

int presenter_start(int wake_write_fd); // 0, or -1 if the thread cannot start
void presenter_mark_dirty();
void presenter_wake();
void presenter_stop();
uint64_t presenter_stats(uint64_t *us, uint64_t *idle_pumps);
