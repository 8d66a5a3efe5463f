// The command parser: the prompt, line input with editing, reparse, and the
// fields a command is read in (keyword, file specification, confirmation,
// text). The line is parsed from its start again after every help, completion
// or edit; reparse and restart jump back to the reparse point in the command
// loop from any depth.
#pragma once

#include <csetjmp>
#include <cstdint>

// A keyword table: a count, then entries in ascending order of their text,
// each a length byte, the keyword in upper case, '$', and a 16-bit value low
// byte first. Tables are byte arrays so that they keep exactly this format.
using KeywordTable = const uint8_t*;

constexpr int kLineSize = 128;  // characters a command line holds

struct ParserState {
  uint8_t line[kLineSize];
  uint8_t line_len;
  uint8_t parse_pos;
  bool have_input;
  bool after_blank;
  const char* prompt;
  const char* help_text;
  uint8_t word_start;
  // The parser refused a keyword with "?Invalid command" and restarted; the
  // command loop counts it as a failed command and clears it.
  bool refused;
};

extern ParserState parser;

// The reparse point. The command loop marks it right after command_prompt
// with setjmp(reparse_point); reparse and restart longjmp back to it, so the
// frames in between must hold nothing with a destructor.
extern jmp_buf reparse_point;

// COMND function codes.
enum : uint8_t {
  kComndKeyword = 1,
  kComndInputFileSpec = 2,
  kComndOutputFileSpec = 3,
  kComndConfirm = 4,
  kComndText = 5,
};

// Result of a COMND call: a keyword's value, a text field's count and end.
struct ComndResult {
  uint16_t value;      // keyword: the matched entry's value; text: the count
  uint8_t* text_end;   // text: position after the last stored character
  uint8_t handed_back; // confirmation: the character read when it failed
};

// Arguments of a COMND call; which are used depends on the function.
struct ComndArgs {
  KeywordTable table = nullptr;   // keyword
  const char* help = nullptr;     // keyword
  uint8_t* fcb = nullptr;         // file specification
  uint8_t* dest = nullptr;        // text
  uint8_t dest_size = 0;          // text: room at dest (characters beyond it ring the bell)
};

void command_prompt(const char* prompt);
bool COMND(uint8_t function, const ComndArgs& args, ComndResult* result);

void fill_line();
// The next character of the line for a field; *terminator tells whether it
// ends a field.
uint8_t next_char(bool* terminator);
bool parse_keyword(KeywordTable table, const char* help, uint16_t* value);
// On failure *handed_back holds the (consumed) character read.
bool parse_confirm(uint8_t* handed_back = nullptr);
uint8_t parse_text(uint8_t* dest, uint8_t dest_size, uint8_t** end);
bool parse_file_spec(uint8_t* fcb);
[[noreturn]] void reparse();
[[noreturn]] void restart();

// Rings the bell: BEL to the console.
void ring_bell();

// The help action of a field, at the '?' where the parse stands: prints
// `text`, CR LF, the prompt and the line up to the '?', drops the '?' and
// reparses, so that the user types on after what the line already held.
[[noreturn]] void field_help(const char* text);
