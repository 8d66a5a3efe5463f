// FINISH, LOGOUT and BYE: one generic-command exchange with a serving host.
#pragma once
#include <cstdint>

bool finish_command();
bool logout_command();
bool bye_command();

// Sends a G packet holding `letter` until the host answers, at most
// kGenericTries times. True on a Y reply; false after an E reply (its text
// shown), after the last try (`message` shown) or a failed send.
constexpr uint8_t kGenericTries = 5;
bool send_generic_command(uint8_t letter, const char* message);
