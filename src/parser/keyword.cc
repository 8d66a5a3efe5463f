// The keyword field: matching typed words against a keyword table, with
// abbreviation, completion by ESC and help by '?'.
#include <cstring>

#include "names/names.h"
#include "parser/line.h"
#include "parser/parser.h"
#include "platform/platform.h"

namespace {

enum class Outcome { kNextEntry, kMatched, kFromFirstEntry };

// An entry is: length, keyword, '$', value low, value high. The keyword's
// end is found by its '$'.
const uint8_t* keyword_of(const uint8_t* entry) { return entry + 1; }
const uint8_t* end_mark_of(const uint8_t* entry) {
  const uint8_t* p = keyword_of(entry);
  while (*p != '$') ++p;
  return p;
}
const uint8_t* entry_after(const uint8_t* entry) { return end_mark_of(entry) + 3; }
uint16_t value_of(const uint8_t* entry) {
  const uint8_t* p = end_mark_of(entry);
  return static_cast<uint16_t>(p[1] | (p[2] << 8));
}

bool begins_with(const uint8_t* keyword, const uint8_t* prefix, int n) {
  for (int i = 0; i < n; ++i) {
    if (keyword[i] == '$' || keyword[i] != prefix[i]) return false;
  }
  return true;
}

[[noreturn]] void invalid_command() {
  dos_display_string("\r\n?Invalid command");
  parser.refused = true;
  restart();
}

// The first character read for the word is a terminator.
Outcome first_is_terminator(uint8_t c) {
  switch (c) {
    case '?':
      field_help(parser.help_text);
    case kEsc:
      refuse_esc();
      parser.parse_pos = parser.word_start;
      parser.after_blank = true;
      return Outcome::kFromFirstEntry;
    case ' ':
    case kCr:
      restart();
    default:  // LF, ^L
      invalid_command();
  }
}

// The whole keyword has been typed; the character after it decides.
Outcome whole_keyword() {
  for (;;) {
    bool terminator;
    const uint8_t c = next_char(&terminator);
    if (!terminator) return Outcome::kNextEntry;
    if (c != kEsc) return Outcome::kMatched;
    if (parser.line_len > kLineKeep) {  // the blank would fill the line
      refuse_esc();
      continue;
    }
    parser.line[parser.parse_pos - 1] = ' ';
    dos_display_char(' ');
    parser.have_input = false;
    parser.after_blank = true;
    return Outcome::kMatched;
  }
}

// ESC after an unambiguous abbreviation: the rest of the keyword and a
// blank take the ESC's place. False (bell) when they do not fit the line.
bool complete(const uint8_t* rest) {
  const uint8_t* end = rest;
  while (*end != '$') ++end;
  uint8_t text[kLineSize];
  const size_t n = static_cast<size_t>(end - rest);
  if (n + 1 > sizeof text) {
    refuse_esc();
    return false;
  }
  memcpy(text, rest, n);
  text[n] = ' ';
  line_remove(static_cast<uint8_t>(parser.parse_pos - 1));
  if (!line_insert(parser.parse_pos, text, static_cast<uint8_t>(n + 1))) {
    ring_bell();
    parser.have_input = false;
    return false;
  }
  for (size_t i = 0; i <= n; ++i) dos_display_char(text[i]);
  parser.have_input = false;
  parser.after_blank = true;
  return true;
}

// Matches the typed word against one entry; `following` is the next entry
// or null, for the ambiguity test.
Outcome try_entry(const uint8_t* entry, const uint8_t* following) {
  const uint8_t* keyword = keyword_of(entry);
  bool terminator;
  uint8_t c = next_char(&terminator);
  if (terminator) return first_is_terminator(c);
  c = names_upper(c);
  if (c > keyword[0]) return Outcome::kNextEntry;
  if (c < keyword[0]) invalid_command();  // no later entry can match
  int matched = 1;
  for (;;) {
    if (keyword[matched] == '$') return whole_keyword();
    c = next_char(&terminator);
    if (terminator && (c == ' ' || c == kCr || c == '?' || c == kEsc)) {
      const bool ambiguous = following && begins_with(keyword_of(following), keyword, matched);
      if (ambiguous && c != kEsc) invalid_command();
      if (c != kEsc) return Outcome::kMatched;
      if (!ambiguous && complete(keyword + matched)) return Outcome::kMatched;
      if (ambiguous) refuse_esc();
      continue;  // compare the same keyword character with what is typed next
    }
    if (names_upper(c) != keyword[matched]) return Outcome::kNextEntry;
    ++matched;
  }
}

}  // namespace

bool parse_keyword(KeywordTable table, const char* help, uint16_t* value) {
  parser.help_text = help;
  parser.word_start = parser.parse_pos;
  for (;;) {
    const uint8_t* entry = table + 1;
    bool from_first = false;
    for (uint8_t left = table[0]; left > 0 && !from_first; --left) {
      const uint8_t* following = left > 1 ? entry_after(entry) : nullptr;
      switch (try_entry(entry, following)) {
        case Outcome::kMatched:
          *value = value_of(entry);
          return true;
        case Outcome::kFromFirstEntry:
          from_first = true;
          break;
        case Outcome::kNextEntry:
          parser.parse_pos = parser.word_start;
          parser.after_blank = true;
          entry = following;
          break;
      }
    }
    if (!from_first) return false;
  }
}
