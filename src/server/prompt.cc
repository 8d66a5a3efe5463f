// The host's prompt, for a person on the line (after CONNECT, or at a login
// shell): a greeting, then lines typed with echo and BS/DEL, and the
// commands HELP, DIR, SEND, RECEIVE, SERVER and EXIT. A packet that arrives
// instead is served at once, so the program needs no typing at the host.
#include <cstdio>
#include <cstring>

#include "link/link.h"
#include "names/names.h"
#include "platform/ascii.h"
#include "platform/server_line.h"
#include "platform/platform.h"
#include "version.h"
#include "server/exchange.h"
#include "server/server.h"
#include "state/state.h"

namespace {

// A command line as long as the program's own.
constexpr int kCommandSize = 128;
// Seconds between SEND at the prompt and the first packet: time to escape
// back to the program and type RECEIVE.
constexpr uint16_t kSendDelay = 5;

constexpr char kPrompt[] = "Quodle-Host> ";
constexpr char kHelp[] =
    "\r\nHELP      this text"
    "\r\nDIR       the files served, with their sizes"
    "\r\nSEND f    send the files f... names (* and ? match); escape back, type RECEIVE"
    "\r\nRECEIVE   wait for your SEND; escape back, type SEND and the file name"
    "\r\nSERVER    wait for packets only (FINISH, LOGOUT or BYE ends it)"
    "\r\nEXIT      end the host"
    "\r\nSEND, RECEIVE, FINISH, LOGOUT and BYE at the program need no typing here.";

struct Prompt {
  char line[kCommandSize];
  int len;
  bool after_cr;  // the last byte was CR: an LF after it is no second RETURN
  bool server;    // SERVER: no echo and no prompt until FINISH
};
Prompt prompt;

void put(const char* text) {
  while (*text) port_write_char(static_cast<uint8_t>(*text++));
}

void show_prompt() {
  if (!prompt.server) {
    put("\r\n");
    put(kPrompt);
  }
}

// True when `word` (upper case) is the command word of the line; *rest then
// points at what follows it, blanks skipped.
bool is_command(const char* word, const char** rest) {
  const char* p = prompt.line;
  while (*p == ' ') ++p;
  for (; *word; ++word, ++p)
    if (names_upper(static_cast<uint8_t>(*p)) != static_cast<uint8_t>(*word)) return false;
  if (*p != ' ' && *p != 0) return false;
  while (*p == ' ') ++p;
  *rest = p;
  return true;
}

// Room for a name shown with its control bytes made visible: 4 bytes for
// each of the 255 a name may have.
constexpr int kShownNameSize = 4 * 255 + 1;

// The next entry of the search kept in search_fcb, found into dta.
bool search_on() {
  memcpy(fcb, search_fcb, kFcbSize);
  return dos_search_next(fcb) == kDosOk;
}

// Every file a request can name, with its size, the directory's own name
// beside the 8.3 one when they differ beyond case, and for a file that
// cannot be opened why (it is then never sent).
void list_directory() {
  memset(fcb, 0, kFcbSize);
  memset(fcb + kFcbName, '?', kFormLen);
  int count = 0, closed = 0;
  char row[2 * kShownNameSize + 192];
  for (bool found = dos_search_first(fcb) == kDosOk; found; found = search_on()) {
    adopt_found_entry();
    char name[kFormTextSize];
    names_host_text(fcb + kFcbName, name);
    const size_t n = strlen(name);
    // One look at the entry the search found: its name, size and whether it opens.
    char full[256] = "";
    uint32_t bytes;
    const char* failure;
    files_found_entry(fcb, full, sizeof full, &bytes, &failure);
    char size[128];
    if (!failure) {
      snprintf(size, sizeof size, "%10u", static_cast<unsigned>(bytes));
    } else {
      snprintf(size, sizeof size, "%10s  cannot be opened: %s", "-", failure);
      ++closed;
    }
    // The directory's own name beside the 8.3 one when they differ beyond case.
    bool differs = strlen(full) != n;
    for (size_t i = 0; i < n && !differs; ++i) differs = names_upper(static_cast<uint8_t>(full[i])) != name[i];
    char shown[kShownNameSize], shown_full[kShownNameSize];
    shown_text(name, shown, sizeof shown);
    shown_text(differs ? full : "", shown_full, sizeof shown_full);
    snprintf(row, sizeof row, "\r\n%-12s %s%s%s", shown, size, differs ? "  " : "", shown_full);
    put(row);
    ++count;
  }
  char dir[kShownNameSize];
  shown_text(server_config.dir, dir, sizeof dir);
  snprintf(row, sizeof row, "\r\n%d file%s in %s", count, count == 1 ? "" : "s", dir);
  put(row);
  if (closed > 0) {
    snprintf(row, sizeof row, "; %d cannot be opened and %s not sent", closed, closed == 1 ? "is" : "are");
    put(row);
  }
}

// Runs the typed line; kLogout for EXIT.
Served run_command() {
  prompt.line[prompt.len] = 0;
  const char* rest;
  if (is_command("", &rest) && *rest == 0) return Served::kDone;
  if (is_command("HELP", &rest)) {
    put(kHelp);
  } else if (is_command("DIR", &rest)) {
    list_directory();
  } else if (is_command("EXIT", &rest)) {
    put("\r\nGoodbye.\r\n");
    return Served::kLogout;
  } else if (is_command("SERVER", &rest)) {
    put("\r\nServing packets only; FINISH, LOGOUT or BYE at the program ends it.\r\n");
    prompt.server = true;
  } else if (is_command("RECEIVE", &rest)) {
    put("\r\nWaiting for your SEND: escape back to the program and SEND the file.\r\n");
    // The packet that came is served as one at the prompt is.
    const Served s = wait_for_send();
    return s == Served::kNext ? serve_packet(server_transfer.next_request) : s;
  } else if (is_command("SEND", &rest)) {
    if (*rest == 0) {
      put("\r\n?SEND needs a file name");
      return Served::kDone;
    }
    // Every name is checked before the wait, so that a wrong one is told at once.
    const uint8_t* names = reinterpret_cast<const uint8_t*>(rest);
    const uint16_t len = static_cast<uint16_t>(strlen(rest));
    const char* error = check_send_names(names, len, true, nullptr);
    if (!error) {
      char note[96];
      snprintf(note, sizeof note, "\r\nSending in %u seconds: escape back to the program and type RECEIVE.\r\n",
               kSendDelay);
      put(note);
    }
    Served s = error ? Served::kFailed : send_files(names, len, true, kSendDelay, &error);
    server_timer_stop();
    if (error) {
      put("\r\n");
      put(error);
    }
    // The peer's next request came in place of the last acknowledgement.
    if (s == Served::kNext) s = serve_packet(server_transfer.next_request);
    return s;
  } else {
    put("\r\n?Unknown command; HELP lists them");
  }
  return Served::kDone;
}

// An SOH at the prompt: the rest of the packet line, then the packet served.
// A damaged packet is dropped; the program sends it again.
Served packet_at_prompt() {
  line_buffer[0] = kSoh;
  uint8_t n = 1;
  bool fits = true;
  server_timer_start(kDefaultTimeout);  // the rest of a packet comes at once
  for (;;) {
    uint8_t c;
    if (!port_read_char(&c)) {
      server_timer_stop();
      return server_line_gone() ? Served::kGone : Served::kIgnored;
    }
    if (n < kLineBufferSize)
      line_buffer[n++] = c;
    else
      fits = false;
    if (c == link_params.recv_eol) break;
  }
  server_timer_stop();
  line_pos = 0;
  uint8_t type;
  if (!fits || !parse_packet_line(&type)) return Served::kIgnored;
  return serve_packet(type);
}

// A typed byte: echo and edit, or the end of the line and its command.
Served typed(uint8_t c) {
  if (prompt.server) return Served::kIgnored;
  const bool after_cr = prompt.after_cr;
  prompt.after_cr = c == kCr;
  if (c == kCr || (c == kLf && !after_cr)) {
    Served s = run_command();
    prompt.len = 0;
    return s;
  }
  if (c == kBs || c == kDel) {
    if (prompt.len > 0) {
      --prompt.len;
      put("\b \b");
    }
  } else if (c >= 0x20 && c < 0x7F) {
    if (prompt.len < kCommandSize - 1) {
      prompt.line[prompt.len++] = static_cast<char>(c);
      port_write_char(c);
    } else {
      port_write_char(kBel);
    }
  }
  return Served::kIgnored;
}

}  // namespace

namespace {

// The prompt and what arrives there, until EXIT, G L or the end of the line.
int serve_line() {
  memset(&prompt, 0, sizeof prompt);
  char dir[kShownNameSize];
  shown_text(server_config.dir, dir, sizeof dir);
  char greeting[kShownNameSize + 96];
  snprintf(greeting, sizeof greeting, "\r\nquodle-host %s serving %s\r\nType HELP for the commands.", QUODLE_VERSION,
           dir);
  put(greeting);
  show_prompt();
  for (;;) {
    uint8_t c;
    server_timer_stop();
    if (!port_read_char(&c)) {
      if (server_line_gone()) return 0;
      continue;
    }
    switch (c == kSoh ? packet_at_prompt() : typed(c)) {
      case Served::kLogout:
      case Served::kGone:
        return 0;
      case Served::kFinish:
        prompt.server = false;
        prompt.len = 0;
        show_prompt();
        break;
      case Served::kDone:
      case Served::kFailed:
      case Served::kNext:
        prompt.len = 0;
        show_prompt();
        break;
      case Served::kIgnored:
        break;
    }
  }
}

}  // namespace

int run_server() {
  const int status = serve_line();
  if (server_line_idle()) log_idle(server_line_idle());
  return status;
}
