// Creation of an incoming file: the name of the F packet becomes the name
// and extension of fcb, an existing file of that name is protected by
// putting '&' characters into the new one (FILE-WARNING on) or replaced
// once the new one is kept (FILE-WARNING off), and the file is created
// empty and open.
#include "display/display.h"
#include "link/link.h"
#include "names/names.h"
#include "platform/platform.h"
#include "receive/receive.h"
#include "state/state.h"

namespace {

constexpr uint8_t kRenameChar = '&';

// The received name: the F packet's data up to the NUL behind it (a NUL
// inside the data ends it early).
uint16_t received_name_length() {
  uint16_t n = 0;
  while (n < pkt_len && n < kMaxPacketData && packet_data[n] != 0) ++n;
  return n;
}

// The received form on the file-name field: the whole name part, then the
// dot and at most three characters of the extension, shown as a peer's text.
void show_received_name(uint16_t length) {
  goto_file_name();
  show_peer_text(packet_data, names_received_shown(packet_data, length));
}

// A name is taken when any directory entry has it (a file, a directory, a
// link, whether it can be opened or not), as dos_open would find it.
bool name_exists() { return files_entry_exists(fcb); }

void clear_open_fields() {
  fcb[kFcbCurBlock] = fcb[kFcbCurBlock + 1] = 0;
  fcb[kFcbRecSize] = fcb[kFcbRecSize + 1] = 0;
  fcb[kFcbCurRecord] = 0;
  for (int i = 0; i < 4; ++i) fcb[kFcbRandRecord + i] = 0;
  // An existence test may have left the size of the file it opened.
  fcb_set_file_size(fcb, 0);
}

// Puts '&' into the name from position `name_chars` on (from the first
// position when the name part was empty) until a name is free and its
// create succeeds. kDosOk with the file created, kDosExists when no name
// was free (told to the user and the sender), else the failed create's code.
uint8_t rename_and_create(int name_chars) {
  goto_error_line();
  dos_display_string("Renaming file to ");
  for (int pos = name_chars > 0 ? name_chars : 1; pos <= kNameLen; ++pos) {
    fcb[kFcbName + pos - 1] = kRenameChar;
    if (name_exists()) continue;
    clear_open_fields();
    // The create itself takes the name and never removes anything: of
    // several receivers of one name at once exactly one gets it.
    const uint8_t r = files_create_new(fcb);
    if (r == kDosExists) continue;  // taken since the test: the next name
    if (r != kDosOk) return r;
    show_peer_text(fcb + kFcbName, kFormLen);  // a name from the peer, shown escaped
    dos_display_string("\x1bK");
    return kDosOk;
  }
  show_error_text("Unable to rename file");
  send_error_packet("Unable to rename file");
  return kDosExists;
}

// "?Unable to create file: " and the cause the file services gave.
void send_create_failure() {
  static constexpr char kPrefix[] = "?Unable to create file: ";
  char text[kMaxPacketData + 1];
  size_t n = 0;
  for (const char* p = kPrefix; *p; ++p) text[n++] = *p;
  for (const char* p = files_create_failure(); *p && n < kMaxPacketData; ++p) text[n++] = *p;
  text[n] = 0;
  send_error_packet(text);
}

}  // namespace

bool create_incoming_file() {
  uint16_t length = received_name_length();
  fcb[kFcbDrive] = 0;
  const int name_chars = names_received(packet_data, length, fcb + kFcbName);
  show_received_name(length);

  // A name with an empty name part names no file that can be made, so it
  // takes '&' characters from the first position, as a collision would.
  bool rename = name_chars == 0 || (settings.file_warning != 0 && name_exists());
  uint8_t created = kDosOk;
  if (settings.file_warning == 0 && !rename) {
    // With FILE-WARNING off the new file replaces one of the name, but only
    // once it is kept: a discarded file leaves the old one as it was.
    clear_open_fields();
    created = files_create_replacement(fcb);
  } else {
    if (!rename) {
      clear_open_fields();
      created = files_create_new(fcb);
      rename = created == kDosExists;  // taken since the test
    }
    if (rename) {
      created = rename_and_create(name_chars);
      if (created == kDosExists) return false;  // no free name: already told
    }
  }
  if (created != kDosOk) {
    // The screen keeps its one text; the sender is told the cause too, or it
    // would wait for an answer until it gives up.
    show_error_text("?Disk full");
    send_create_failure();
    return false;
  }
  incoming.open = true;
  return true;
}
