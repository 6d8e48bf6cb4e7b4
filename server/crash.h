#pragma once

// Installs the crash report for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT,
// run on a stack of its own so that a stack overflow is reported too (on
// the thread that calls this; other threads report on their own stack).
void crash_handlers();
