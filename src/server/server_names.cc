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

void shown_text(const char* text, char* out, size_t size) {
  if (size == 0) return;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  uint32_t left = static_cast<uint32_t>(strlen(text));
  size_t n = 0;
  while (left > 0) {
    char piece[kShownPieceSize];
    const int took = names_shown_piece(p, left, piece);
    const size_t len = strlen(piece);
    if (n + len >= size) break;  // no piece is ever cut in two
    memcpy(out + n, piece, len);
    n += len;
    p += took;
    left -= static_cast<uint32_t>(took);
  }
  out[n] = 0;
}
