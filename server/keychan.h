// Key delivery: decoded key bytes go to the client that claimed the keyboard
// last, or wait in a ring of 64 for the next claim. Main thread only.
#pragma once
#include <cstdint>

#include "rk6d.h"

void rk6d_key_byte(uint8_t byte); // from the keyboard decoder
void key_flush();                  // delivers or keeps the bytes taken so far
void keychan_claim(client &c);     // REQ_KEYBOARD
