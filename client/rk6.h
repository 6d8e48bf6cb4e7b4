/* rk6.h - the client runtime library of rk6d, for Rookwell programs built
 * for the host. C ABI; usable from C and C++. */
#ifndef RK6_H
#define RK6_H

#include "rk6proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a connection to the display server, starting one when none answers.
 * Returns the descriptor, or -1 with errno ENOENT. */
int rk6_sys_open(void);

#ifdef __cplusplus
}
#endif

#endif
