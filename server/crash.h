#pragma once

// Installs the crash report for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT.
void crash_handlers();
