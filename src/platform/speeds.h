// The line's speed codes, as byte 4 of the port's configuration block holds
// them: the one table SET BAUD, STATUS, the options and the backends read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

struct LineSpeed {
  uint8_t code;         // the configuration block's byte 4; also the entry's index
  uint32_t bps;         // as the kernel takes it: 45.5 and 134.5 are set as 45 and 134
  std::string_view label;  // as SET BAUD's help and STATUS show it
  // A half speed: set as bps, which a driver may round up to bps + 1, and
  // never the code of a device found at bps (45 bit/s is not 45.5).
  bool half;
};

constexpr LineSpeed kLineSpeeds[] = {
    {0, 45, "45.5", true},   {1, 50, "50", false},       {2, 75, "75", false},
    {3, 110, "110", false},  {4, 134, "134.5", true},    {5, 150, "150", false},
    {6, 300, "300", false},  {7, 600, "600", false},     {8, 1200, "1200", false},
    {9, 1800, "1800", false}, {10, 2000, "2000", false}, {11, 2400, "2400", false},
    {12, 4800, "4800", false}, {13, 9600, "9600", false}, {14, 19200, "19200", false},
    {15, 38400, "38400", false},
};
constexpr uint8_t kBaudCodeCount = static_cast<uint8_t>(std::size(kLineSpeeds));
constexpr uint8_t kBaudCodeDefault = 13;  // 9600, also for speeds outside the table

constexpr bool line_speeds_valid() {
  for (uint8_t i = 0; i < kBaudCodeCount; ++i) {
    const LineSpeed& s = kLineSpeeds[i];
    if (s.code != i || s.label.empty()) return false;
    if (i > 0 && s.bps <= kLineSpeeds[i - 1].bps) return false;
  }
  return kLineSpeeds[kBaudCodeDefault].bps == 9600;
}
static_assert(line_speeds_valid(), "speed codes are the entries' indexes, in rising speed");

// The code's entry; a code outside the table gives 9600's.
constexpr const LineSpeed& line_speed(uint8_t code) {
  return kLineSpeeds[code < kBaudCodeCount ? code : kBaudCodeDefault];
}

constexpr uint32_t baud_code_speed(uint8_t code) { return line_speed(code).bps; }

// The code of a speed the table names exactly, else kBaudCodeDefault: 45
// and 134 bit/s are not the table's 45.5 and 134.5.
constexpr uint8_t baud_speed_code(uint32_t bps) {
  for (const LineSpeed& s : kLineSpeeds)
    if (s.bps == bps && !s.half) return s.code;
  return kBaudCodeDefault;
}

// True when a device that reports `bps` runs at what `code` set it to (a
// driver may round 45.5 and 134.5 up to 46 and 135).
constexpr bool baud_code_runs_at(uint8_t code, uint32_t bps) {
  if (code >= kBaudCodeCount) return false;
  const LineSpeed& s = kLineSpeeds[code];
  return s.bps == bps || (s.half && s.bps + 1 == bps);
}

// The configuration block after the device reports `bps`: its code stays
// when that code set the device to this speed; else the table's code of
// exactly this speed, or kAuxBaudOther with the speed itself.
inline void aux_config_set_speed(uint8_t* block, uint32_t bps) {
  for (int i = 0; i < 4; ++i) block[kAuxSpeedByte + i] = static_cast<uint8_t>(bps >> (8 * i));
  if (baud_code_runs_at(block[kAuxBaudByte], bps)) return;
  const uint8_t code = baud_speed_code(bps);
  const bool named = code != kBaudCodeDefault || bps == baud_code_speed(kBaudCodeDefault);
  block[kAuxBaudByte] = named ? code : kAuxBaudOther;
}

// The speed a block asks for.
inline uint32_t aux_config_speed(const uint8_t* block) {
  const uint8_t code = block[kAuxBaudByte];
  return code == kAuxBaudOther ? aux_config_bps(block) : baud_code_speed(code);
}
