// The host's log: one line per file sent or received, per refused request,
// and per group request, built here and written by the platform to stderr.
// Names come from the peer or the directory: every byte that is not plain
// printable text (and the quote and backslash) is shown as \xNN.
#include <cstdio>
#include <cstring>

#include "names/names.h"
#include "platform/server_line.h"
#include "server/exchange.h"
#include "server/server.h"

ServerLog server_log;

namespace {

// A log line: room for two escaped names, a reason and the counts.
constexpr size_t kLogTextSize = 2 * kLogNameSize + 4 * kMaxPacketData + 200;

// Escapes `len` bytes of `from` into `to` (size bytes with its NUL).
void escape(const uint8_t* from, uint16_t len, char* to, size_t size) {
  size_t n = 0;
  for (uint16_t i = 0; i < len && n + 5 < size; ++i) {
    const uint8_t c = from[i];
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
      n += static_cast<size_t>(snprintf(to + n, size - n, "\\x%02x", c));
    else
      to[n++] = static_cast<char>(c);
  }
  to[n] = 0;
}

}  // namespace

void log_begin(const char* direction, const uint8_t* name, uint16_t len) {
  server_log.direction = direction;
  escape(name, len, server_log.name, sizeof server_log.name);
  server_log.stored[0] = 0;
  server_log.bytes = 0;
  server_log.packets = 0;
  server_log.resends = 0;
  server_log.open = true;
}

void log_stored(const char* name) {
  escape(reinterpret_cast<const uint8_t*>(name), static_cast<uint16_t>(strnlen(name, kLogNameMax)),
         server_log.stored, sizeof server_log.stored);
}

void log_begin_sent(const uint8_t* form) {
  uint8_t name[kFormTextSize];
  const uint8_t n = names_sent_text(form, name);
  log_begin("send", name, n);
}

void log_stored_form(const uint8_t* form) {
  char name[kFormTextSize];
  names_host_text(form, name);
  log_stored(name);
}

void log_end(const char* outcome, const char* reason) {
  if (!server_log.open) return;
  server_log.open = false;
  if (strcmp(outcome, kLogCompleted) == 0) {
    ++server_log.group_files;
    server_log.group_bytes += server_log.bytes;
  }
  char why[4 * kMaxPacketData + 1] = "";
  if (reason)
    escape(reinterpret_cast<const uint8_t*>(reason), static_cast<uint16_t>(strnlen(reason, kMaxPacketData)),
           why, sizeof why);
  char text[kLogTextSize];
  snprintf(text, sizeof text, "%s name=\"%s\" stored=\"%s\" bytes=%u packets=%u resends=%u outcome=%s%s%s%s",
           server_log.direction, server_log.name, server_log.stored, static_cast<unsigned>(server_log.bytes),
           static_cast<unsigned>(server_log.packets), static_cast<unsigned>(server_log.resends), outcome,
           reason ? " reason=\"" : "", why, reason ? "\"" : "");
  server_log_write(text);
}

void log_refused(const char* direction, const uint8_t* name, uint16_t len, const char* reason) {
  log_begin(direction, name, len);
  log_end("refused", reason);
}

void log_group_begin(const uint8_t* request, uint16_t len, bool group) {
  server_log.group_files = 0;
  server_log.group_bytes = 0;
  server_log.group_open = group;
  if (group) escape(request, len, server_log.group, sizeof server_log.group);
}

void log_group_end(const char* outcome, const char* reason) {
  if (!server_log.group_open) return;
  server_log.group_open = false;
  char why[4 * kMaxPacketData + 1] = "";
  if (reason)
    escape(reinterpret_cast<const uint8_t*>(reason), static_cast<uint16_t>(strnlen(reason, kMaxPacketData)),
           why, sizeof why);
  char text[kLogTextSize];
  snprintf(text, sizeof text, "send group=\"%s\" files=%u skipped=%u bytes=%u outcome=%s%s%s%s", server_log.group,
           static_cast<unsigned>(server_log.group_files), static_cast<unsigned>(server_transfer.send_skipped),
           static_cast<unsigned>(server_log.group_bytes), outcome, reason ? " reason=\"" : "", why,
           reason ? "\"" : "");
  server_log_write(text);
}

void log_idle(uint32_t seconds) {
  char text[96];
  snprintf(text, sizeof text, "idle seconds=%u outcome=ended reason=\"%s\"", static_cast<unsigned>(seconds),
           line_gone_reason());
  server_log_write(text);
}

void log_interrupted(const char* signal) {
  log_end(kLogInterrupted, signal);
  log_group_end(kLogInterrupted, signal);
}
