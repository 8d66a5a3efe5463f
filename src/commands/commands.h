// quodle86's SEND and RECEIVE commands at the prompt: each reads its fields
// and runs the transfer of send/ or receive/. quodle-host has commands of its
// own and does not link these.
#pragma once

// Longest name RECEIVE can put into its R packet.
constexpr int kMaxRemoteName = 91;

bool receive_command();
bool send_command();
