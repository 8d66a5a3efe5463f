#pragma once
#include <cstdint>

// The transfer itself, once fcb names the first file (and search_fcb holds
// the search of a group): the transfer screen, the send states, the outcome.
void send_transfer();

// Copies count bytes (0 to 255) from one buffer to another: a whole FCB, or
// a name with its extension.
void copy_bytes(const uint8_t* source, uint8_t* destination, uint8_t count);
