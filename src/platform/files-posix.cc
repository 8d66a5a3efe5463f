// Placeholder for the file services.
#include "platform/platform.h"

// Low byte first: 80 01 00 00 (hex) gives 384. The top byte is cast before its shift because as a
// promoted int, 0x80 or more would reach the sign bit.
uint32_t fcb_file_size(const uint8_t* f) {
  return f[kFcbFileSize] | f[kFcbFileSize + 1] << 8 | f[kFcbFileSize + 2] << 16 |
         static_cast<uint32_t>(f[kFcbFileSize + 3]) << 24;
}
void fcb_set_file_size(uint8_t* f, uint32_t s) {
  // Same byte order as fcb_file_size, so a stored size reads back unchanged.
  for (int i = 0; i < 4; ++i) f[kFcbFileSize + i] = static_cast<uint8_t>(s >> (8 * i));
}
void dos_set_dta(uint8_t*) {}
uint8_t dos_open(uint8_t*) { return kDosFail; }
uint8_t dos_close(uint8_t*) { return 0; }
uint8_t dos_search_first(uint8_t*) { return kDosFail; }
uint8_t dos_search_next(uint8_t*) { return kDosFail; }
uint8_t dos_delete(uint8_t*) { return kDosFail; }
// Reports end of file and leaves the count untouched.
uint8_t dos_seq_read(uint8_t*, uint16_t*) { return kDosReadEof; }
uint8_t dos_seq_write(uint8_t*) { return kDosWriteFailed; }
uint8_t dos_create(uint8_t*) { return kDosFail; }
bool files_map_drive(uint8_t, const char*) { return false; }
void files_reset() {}
