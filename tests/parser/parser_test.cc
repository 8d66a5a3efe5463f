// The parser as the user meets it: typed keys in, console bytes out, through
// the command loop with a table of the program's command words whose
// handlers only show what they parsed.
#include "parser/parser.h"

#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "parser/keyword_table.h"
#include "shell/shell.h"
#include "support/program_test.h"

namespace {

const std::string P = "\r\nQuodle-86>";  // a fresh prompt
const std::string RUB = "\b \b";         // an echo taken back
const std::string BEL = "\a";
const std::string CONFIRM_HELP = " Confirm with carriage return";
std::string blanks(int n) { return std::string(n, ' '); }

KEYWORD_TABLE(kWords, {"BYE", 0}, {"CONNECT", 1}, {"EXIT", 2}, {"FINISH", 3}, {"HELP", 4},
              {"LOGOUT", 5}, {"RECEIVE", 6}, {"SEND", 7}, {"SET", 8}, {"STATUS", 9});
KEYWORD_TABLE(kSubWords, {"BACKARROW", 0}, {"BAUD", 1}, {"BELL", 2});

const char* const kNames[] = {"<BYE>",    "<CONNECT>", "<EXIT>", "<FINISH>", "<HELP>",
                              "<LOGOUT>", "<RECEIVE>", "<SEND>", "<SET>",    "<STATUS>"};

// Shows its name, then wants a confirmation.
template <int I>
bool confirming() {
  dos_display_string(kNames[I]);
  return parse_confirm();
}

// FINISH: asks for a field that does not exist.
bool bad_call() {
  dos_display_string("<FINISH>");
  ComndArgs args;
  return COMND(9, args, nullptr);
}

// RECEIVE: one word of text into an 8-byte buffer, shown in brackets.
bool text_word() {
  dos_display_string("<RECEIVE>");
  uint8_t buffer[8];
  ComndArgs args;
  args.dest = buffer;
  args.dest_size = sizeof buffer;
  ComndResult result{};
  EXPECT_TRUE(COMND(kComndText, args, &result));
  EXPECT_EQ(result.text_end, buffer + result.value);
  dos_display_char('[');
  for (uint8_t* p = buffer; p < result.text_end; ++p) dos_display_char(*p);
  dos_display_char(']');
  return true;
}

// SEND: a file specification into fcb, then a confirmation.
bool file_word() {
  dos_display_string("<SEND>");
  ComndArgs args;
  args.fcb = fcb;
  return COMND(kComndInputFileSpec, args, nullptr) && parse_confirm();
}

// SET: a keyword of a second table, shown as "=value", then a confirmation.
bool sub_word() {
  dos_display_string("<SET>");
  ComndArgs args;
  args.table = kSubWords;
  args.help = "\r\n(sub help)";
  ComndResult result{};
  if (!COMND(kComndKeyword, args, &result)) return false;
  dos_display_char('=');
  dos_display_char(static_cast<uint8_t>('0' + result.value));
  return parse_confirm();
}

const CommandHandler kHandlers[] = {confirming<0>, confirming<1>, exit_command, bad_call,
                                    confirming<4>, confirming<5>, text_word,    file_word,
                                    sub_word,      confirming<9>};

void run_words() { run_command_loop(kWords, "\r\n(help)", kHandlers, 10); }

class ParserTest : public ProgramTest {
 protected:
  // Types `keys` into a fresh loop; the console output up to the point where
  // the program waits for more.
  std::string session(const std::string& keys) {
    reset_program_state();
    fake_reset();
    return run(keys);
  }
  std::string run(const std::string& keys) {
    fake_type(keys);
    EXPECT_FALSE(fake_run(run_words));
    return fake_console_take();
  }
};

struct Case {
  const char* what;
  std::string keys;
  std::string console;
};

TEST_F(ParserTest, TypedLines) {
  const std::vector<Case> cases = {
      {"CR on an empty line", "\r", P + "\r" + P},
      {"CR after blanks only", "   \r", P + "   \r" + P},
      {"s is shared by SEND and SET", "s\r", P + "s\r\r\n?Invalid command" + P},
      {"st selects STATUS", "st\r", P + "st\r<STATUS>" + P},
      {"sen selects SEND", "sen foo\r", P + "sen foo\r<SEND>" + P},
      {"ambiguous ESC rings, then completes", "se\x1bn\x1b" "foo\r",
       P + "se\x1b" + RUB + BEL + "n\x1b" + RUB + "D <SEND>foo\r" + P},
      {"ambiguous ESC, then a letter of a later entry", "se\x1bt\r",
       P + "se\x1b" + RUB + BEL + "t\r<SET>" + P},
      {"completion stays in the line and reparses", "sta\x1b?\r",
       P + "sta\x1b" + RUB + "TUS <STATUS>?" + CONFIRM_HELP + P + "staTUS \r<STATUS>" + P},
      {"ESC after a whole keyword prints a blank", "set\x1b" "be\r",
       P + "set\x1b" + RUB + " <SET>be\r=2" + P},
      {"SET ended by CR", "set\r", P + "set\r<SET>" + P},
      {"SET ended by blanks and CR", "set   \r", P + "set   \r<SET>" + P},
      {"higher than every entry", "x\r", P + "x\r\r\n?Unregonized command" + P},
      {"between entries", "d\r", P + "d\r\r\n?Invalid command" + P},
      {"longer than SET", "setx\r", P + "setx\r\r\n?Unregonized command" + P},
      {"? ends the keyword and reaches the confirmation", "status?\r",
       P + "status?<STATUS>" + CONFIRM_HELP + P + "status\r<STATUS>" + P},
      {"blanks and TABs are skipped", "  set \t bau\t \r", P + "  set \t bau\t \r<SET>=1" + P},
      {"two blanks, still ambiguous", "set  b\r", P + "set  b\r<SET>\r\n?Invalid command" + P},
      {"blanks after a completion are skipped", "set bau\x1b \r",
       P + "set bau\x1b" + RUB + "<SET>D =1 \r" + P},
      {"upper case is matched too", "STaT\r", P + "STaT\r<STATUS>" + P},
      {"BS on an empty line", "\bst\r", P + "\b" + BEL + "\r\x1bKQuodle-86>st\r<STATUS>" + P},
      {"DEL on an empty line", "\x7fst\r",
       P + "\x7f\b \b\b" + BEL + "\r\x1bKQuodle-86>st\r<STATUS>" + P},
      {"BS erases the completion's blank, then letters", "sta\x1b\b\b\r",
       P + "sta\x1b" + RUB + "TUS <STATUS>\b \b\b \b\r<STATUS>" + P},
      {"DEL in the line", "stx\x7f\r", P + "stx\x7f\b \b\b \b\r<STATUS>" + P},
      {"^U erases the line", "sta\x15st\r", P + "sta\x15\r\x1bKQuodle-86>st\r<STATUS>" + P},
      {"^L on an empty line", "\x0c", P + "\x0c\x1bH\x1bJ\x1bH" + P},
      {"^L ends the line and the confirmation clears again", "status\x0c",
       P + "status\x0c\x1bH\x1bJ\x1bH<STATUS>\x1bH\x1bJ" + P},
      {"ESC where a keyword begins", "\x1bst\r", P + "\x1b" + RUB + BEL + "st\r<STATUS>" + P},
      {"LF where a keyword begins", "  \n", P + "  \n\r\n?Invalid command" + P},
      {"LF ends a whole keyword", "bye\n", P + "bye\n<BYE>" + P},
      {"LF inside an abbreviation matches nothing", "se\n",
       P + "se\n\r\n?Unregonized command" + P},
      {"? where the command begins", "?bye\r", P + "?\r\n(help)" + P + "bye\r<BYE>" + P},
      {"? where a subcommand begins", "set ?ba\r",
       P + "set ?<SET>\r\n(sub help)" + P + "set ba\r<SET>\r\n?Invalid command" + P},
      {"ESC at a confirmation", "bye \x1b\r", P + "bye \x1b" + RUB + "<BYE>" + BEL + "\r" + P},
      {"confirmation not given", "bye now\r", P + "bye now\r<BYE>\r\n?Not confirmed" + P},
      {"unknown COMND function", "finish\r",
       P + "finish\r<FINISH>\r\n?Program error   Invalid COMND call\r\n?Not confirmed" + P},
      {"keys 128-255 match no keyword", "\xe9\r", P + "\xe9\r\r\n?Unregonized command" + P},

      // Text field.
      {"? inside a text", "receive ab?cd\r", P + "receive ab?<RECEIVE>cd\r[ab?cd]" + P},
      {"text beyond its buffer", "receive abcdefghij\r",
       P + "receive abcdefghij\r<RECEIVE>" + BEL + BEL + "[abcdefgh]" + P},
      {"ESC inside a text", "receive ab\x1b" "c\r",
       P + "receive ab\x1b" + RUB + "<RECEIVE>" + BEL + "c\r[abc]" + P},
      {"a text ends at a blank", "receive ab cd\r", P + "receive ab cd\r<RECEIVE>[ab]" + P},
      {"a text ends at ^L", "receive ab\x0c",
       P + "receive ab\x0c\x1bH\x1bJ\x1bH<RECEIVE>\x1bH\x1bJ[ab]" + P},
      {"a ? kept in a text is read again after an edit", "receive a?b\bc\r",
       P + "receive a?<RECEIVE>b\b \bc\r<RECEIVE>[a?c]" + P},
      {"keys 128-255 are text", "receive \xe9\xff\r", P + "receive \xe9\xff\r<RECEIVE>[\xe9\xff]" + P},

      // File specification field.
      {"help in a file specification", "send foo?d.c\r",
       P + "send foo?<SEND> Input file spec (possibly wild) " + P + "send foo" + "d.c\r<SEND>" + P},
      {"ESC in a file specification", "send fo\x1bo\r",
       P + "send fo\x1b" + RUB + "<SEND>" + BEL + "o\r<SEND>" + P},
      {"illegal file specification", "send a,b\r",
       P + "send a,b\r<SEND>\r\n?Illegal input file spec\r\n?Not confirmed" + P},

      // A full line: 127 ordinary characters and the key that ends them.
      {"keys past the line ring and are taken back", std::string(127, 'x') + "y\b\r",
       P + std::string(127, 'x') + "y" + RUB + BEL + "\b \b\r\r\n?Unregonized command" + P},
      {"? still works on a full line", "status" + blanks(121) + "z?\r",
       P + "status" + blanks(121) + "z" + RUB + BEL + "?<STATUS>" + CONFIRM_HELP + P + "status" +
           blanks(121) + "\r<STATUS>" + P},
      {"a completion that just fits", blanks(120) + "sta\x1b\r",
       P + blanks(120) + "sta\x1b" + RUB + "TUS <STATUS>\r" + P},
      {"a completion that does not fit rings", blanks(121) + "sta\x1b\r",
       P + blanks(121) + "sta\x1b" + RUB + BEL + "\r<STATUS>" + P},
      {"a completing blank that does not fit rings", blanks(124) + "set\x1b\r",
       P + blanks(124) + "set\x1b" + RUB + BEL + "\r<SET>" + P},
      {"a ? that would fill the line is refused by a text", "receive" + blanks(120) + "?\r",
       P + "receive" + blanks(120) + "?<RECEIVE>" + RUB + BEL + "\r[]" + P},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(session(c.keys), c.console);
  }
}

TEST_F(ParserTest, ExitEndsTheLoop) {
  fake_type("exit\r");
  EXPECT_TRUE(fake_run(run_words));
  EXPECT_EQ(exit_requested, 1);
}

// A file specification typed after SEND; drive, name and extension as the
// FCB holds them afterwards.
struct SpecCase {
  const char* typed;
  bool legal;
  const char* fcb12;  // drive as a digit, then 8 name and 3 extension bytes
  bool group;
};

TEST_F(ParserTest, FileSpecifications) {
  const SpecCase cases[] = {
      {"foo.txt", true, "0FOO     TXT", false},
      {"FoO.tXt", true, "0FOO     TXT", false},
      {"b:*.c", true, "2????????C  ", true},
      {"*.*", true, "0???????????", true},
      {"ab*", true, "0AB??????   ", true},
      {"a.b*", true, "0A       B??", true},
      {"a=c", true, "0A?C        ", true},
      {"=", true, "0?          ", true},
      {"file$.txt", true, "0FILE$   TXT", false},
      {"abcdefgh.*", true, "0ABCDEFGH???", true},
      {"abc.de*", true, "0ABC     DE?", true},
      {"a.", true, "0A          ", false},
      {"a:b:c", true, "2C          ", false},          // a later drive replaces the first
      {"()-<>{}_.^~|", true, "0()-<>{}_^~|", false},  // punctuation
      {"$&#@!%'`.\\", true, "0$&#@!%'`\\  ", false},
      {"09;[]", true, "009;[]      ", false},          // the range 0 to z
      {"", false, "", false},                          // nothing given
      {"a:", false, "", false},                        // a drive alone
      {".txt", false, "", false},                      // no name before the dot
      {"a..b", false, "", false},                      // a second dot
      {"abc.defg", false, "", false},                  // extension of 4
      {"abcdefghi.txt", false, "", false},             // name of 9 before a dot
      {"abcdefghi", false, "", false},                 // name of 9 at the end
      {"abcdefgh*", false, "", false},                 // '*' after a full name
      {"abc.def*", false, "", false},                  // '*' after a full extension
      {"ab:c", false, "", false},                      // two characters before the drive colon
      {"a.b:c", false, "", false},                     // a colon after the dot
      {"a,b", false, "", false},
      {"a+b", false, "", false},
      {"a/b", false, "", false},
      {"a\"b", false, "", false},
      {"a\x01" "b", false, "", false},                 // a control character
      {"a\xe9", false, "", false},                     // above 127
  };
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.typed);
    reset_program_state();
    fake_reset();
    memset(fcb, 0xAA, sizeof fcb);
    const std::string typed = c.typed;
    const std::string out = run(std::string("send") + (typed.empty() ? "" : " ") + typed + "\r");
    const bool refused = out.find("?Illegal input file spec") != std::string::npos;
    EXPECT_EQ(refused, !c.legal);
    if (!c.legal) continue;
    std::string got(1, static_cast<char>('0' + fcb[0]));
    got.append(reinterpret_cast<const char*>(fcb + 1), 11);
    EXPECT_EQ(got, c.fcb12);
    EXPECT_EQ(transfer.group_mode, c.group ? 0xFF : 0);
    for (int i = 12; i < kFcbSize; ++i) EXPECT_EQ(fcb[i], 0xAA) << "byte " << i;
  }
}

// A command reparsed 100,000 times from inside its handler: every pass
// enters the handler at the same stack depth, and the heap does not grow.
const void* probe_first_frame;
const void* probe_last_frame;
size_t probe_heap_at_second;
size_t probe_heap_at_last;
long probe_passes;

bool probe() {
  const void* frame = __builtin_frame_address(0);
  fake_console_take();  // keeps the captured output the same size on every pass
  const size_t heap = mallinfo2().uordblks;
  if (++probe_passes == 1) probe_first_frame = frame;
  if (probe_passes == 2) probe_heap_at_second = heap;
  probe_last_frame = frame;
  probe_heap_at_last = heap;
  if (!parse_confirm()) return false;  // a '?' shows the help and reparses
  exit_requested = 1;
  return true;
}

KEYWORD_TABLE(kProbeWords, {"X", 0});
const CommandHandler kProbeHandlers[] = {probe};
void run_probe() { run_command_loop(kProbeWords, "", kProbeHandlers, 1); }

TEST_F(ParserTest, ReparseDoesNotGrowStackOrHeap) {
  constexpr long kReparses = 100000;
  probe_passes = 0;
  fake_type("x" + std::string(kReparses, '?') + "\r");
  ASSERT_TRUE(fake_run(run_probe));
  EXPECT_EQ(probe_passes, kReparses + 1);
  EXPECT_EQ(probe_first_frame, probe_last_frame);
  EXPECT_EQ(probe_heap_at_second, probe_heap_at_last);
}

}  // namespace
