/*
 * Defines the single udata object, zero-initialised, so u_ptab starts out null.
 */
#include "kdata.h"

u_data udata{};
