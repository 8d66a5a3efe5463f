#include "parser/parser.h"
#include "platform/platform.h"

ParserState parser;
jmp_buf reparse_point;

void ring_bell() { dos_display_char(0x07); }
void command_prompt(const char* prompt) { parser.prompt = prompt; }
bool COMND(uint8_t, const ComndArgs&, ComndResult*) { return false; }
void fill_line() {}
uint8_t next_char(bool* terminator) { *terminator = true; return '\r'; }
bool parse_keyword(KeywordTable, const char*, uint16_t*) { return false; }
bool parse_confirm(uint8_t*) { return true; }
uint8_t parse_text(uint8_t*, uint8_t, uint8_t**) { return 0; }
bool parse_file_spec(uint8_t*) { return false; }
void reparse() { longjmp(reparse_point, 1); }
void restart() { longjmp(reparse_point, 1); }
