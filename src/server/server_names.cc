// Names at the host: an incoming name made safe and free, and a requested
// name turned into a search of the served directory.
#include <cstdio>
#include <cstring>

#include "names/names.h"
#include "platform/platform.h"
#include "server/server.h"
#include "state/state.h"

const char* choose_incoming_name(uint8_t* guess) {
  char base[kPacketDataSize + 1];
  names_base_name(packet_data, pkt_len, base);
  uint8_t form[kFormLen];
  if (!names_alias(base, form)) return "?Unusable file name";
  fcb[kFcbDrive] = 0;
  memcpy(fcb + kFcbName, form, sizeof form);
  // The name it would take now; the file takes its name only at its end.
  uint8_t probe[kFcbSize] = {};
  memcpy(probe + kFcbName, form, sizeof form);
  if (!files_free_name(probe)) return "?No free name for the file at the host";
  memcpy(guess, probe + kFcbName, sizeof form);
  return nullptr;
}

namespace {

// The search pattern of a requested name into `form`, its text (cut to a
// packet's data) into `text`; *long_name for a name looked for by its alias.
// nullptr on success, else the reason nothing is served.
const char* request_pattern(const uint8_t* name, uint16_t len, char* text, uint8_t* form, bool* long_name) {
  if (len > kMaxPacketData) len = kMaxPacketData;
  for (uint16_t i = 0; i < len; ++i) {
    if (name[i] == 0 || names_separator(name[i])) return "?Only names in the served directory";
    text[i] = static_cast<char>(name[i]);
  }
  text[len] = 0;
  // A long name is looked for by its alias, and must then be that file's.
  *long_name = !names_pattern(text, form);
  if (*long_name && !names_alias(text, form)) return "?No such file";
  return nullptr;
}

}  // namespace

bool request_finds(const uint8_t* name, uint16_t len, const uint8_t* form) {
  char text[kMaxPacketData + 1];
  uint8_t pattern[kFormLen];
  bool long_name;
  return !request_pattern(name, len, text, pattern, &long_name) && names_match(pattern, form);
}

const char* find_requested(const uint8_t* name, uint16_t len) {
  char text[kMaxPacketData + 1];
  uint8_t form[kFormLen];
  bool long_name;
  if (const char* error = request_pattern(name, len, text, form, &long_name)) return error;
  memset(fcb, 0, kFcbSize);
  memcpy(fcb + kFcbName, form, sizeof form);
  transfer.group_mode = memchr(form, '?', sizeof form) ? 0xFF : 0;
  if (dos_search_first(fcb) != kDosOk) return "?No such file";
  adopt_found_entry();
  if (long_name) {
    char found[256];
    if (!files_entry_name(fcb, found, sizeof found) || !names_equal_nocase(found, text)) return "?No such file";
  }
  return nullptr;
}

namespace {

// Length of the UTF-8 sequence that starts at p (1 to 4), or 0 when the
// bytes there are no valid sequence (a stray continuation byte, an overlong
// form, a surrogate, beyond U+10FFFF, cut short).
int utf8_length(const uint8_t* p) {
  const uint8_t c = p[0];
  int len;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (p[1] < lo || p[1] > hi) return 0;
  for (int i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

}  // namespace

void shown_text(const char* text, char* out, size_t size) {
  if (size == 0) return;
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (*p) {
    char piece[8];
    size_t len = 0;
    const int seq = *p >= 0x80 ? utf8_length(p) : 1;
    // U+0080 to U+009F are controls too: C2 80 to C2 9F.
    const bool c1 = seq == 2 && p[0] == 0xC2 && p[1] < 0xA0;
    if (seq > 1 && !c1) {
      memcpy(piece, p, static_cast<size_t>(seq));
      len = static_cast<size_t>(seq);
      p += seq;
    } else if (*p >= 0x20 && *p < 0x7F) {
      if (*p == '\\') piece[len++] = '\\';
      piece[len++] = static_cast<char>(*p++);
    } else {
      piece[len++] = '\\';
      piece[len++] = 'x';
      piece[len++] = kHex[*p >> 4];
      piece[len++] = kHex[*p & 0xF];
      ++p;
    }
    if (n + len >= size) break;  // no piece is ever cut in two
    memcpy(out + n, piece, len);
    n += len;
  }
  out[n] = 0;
}
