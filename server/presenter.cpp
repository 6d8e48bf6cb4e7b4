// Presenter thread: placeholder until the window layer lands.
#include "presenter.h"

int presenter_start(int) { return 0; }
void presenter_mark_dirty() {}
void presenter_wake() {}
void presenter_stop() {}
uint64_t presenter_stats(uint64_t *us, uint64_t *idle_pumps) {
    if (us) *us = 0;
    if (idle_pumps) *idle_pumps = 0;
    return 0;
}
