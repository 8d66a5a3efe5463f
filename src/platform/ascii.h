// The ASCII control bytes the programs name, on the line, the keyboard and
// the screen alike: one table for the packet link, both programs' command
// lines and CONNECT.
#pragma once

#include <cstdint>

constexpr uint8_t kNul = 0x00;
constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kBs = 0x08;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kDel = 0x7F;
