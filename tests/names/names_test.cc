// The 8.3 name codec: each way into the 11-byte form and back, with the
// names where the ways differ.
#include "names/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A form has no terminating NUL, so its length is passed explicitly.
std::string text(const uint8_t* form) { return std::string(reinterpret_cast<const char*>(form), kFormLen); }

// A conversion's result against the form wanted (nullptr: it must fail).
void expect_form(bool converted, const uint8_t* form, const char* want) {
  EXPECT_EQ(converted, want != nullptr);
  // The form is read only after a success, and a null want must not reach the string comparison.
  if (converted && want) {
    EXPECT_EQ(text(form), want);
  }
}

// Feeds a typed specification in; false where it turned illegal.
bool type_name(const char* typed, TypedName* t, uint8_t* drive, uint8_t* form) {
  // Only t is passed on after this call, so it carries the way to drive and form, and both must
  // stay alive until the end call.
  typed_name_start(t, drive, form);
  for (const char* p = typed; *p; ++p)
    if (!typed_name_add(t, static_cast<uint8_t>(*p))) return false;
  // An empty specification adds no byte at all, so this call alone can refuse it.
  return typed_name_end(t);
}

TEST(Names, TypedSpecifications) {
  struct Case {
    const char* typed;
    uint8_t drive;
    const char* form;
    bool wild;
  } const cases[] = {
      {"foo.bar", 0, "FOO     BAR", false}, {"b:x", 2, "X          ", false},
      {"*.c", 0, "????????C  ", true},      {"ab=d.*", 0, "AB?D    ???", true},
      {"a$~{}", 0, "A$~{}      ", false},   {"12345678", 0, "12345678   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // 0xEE is no expected drive, so a specification without one passes only if the codec itself
    // writes the 0.
    uint8_t drive = 0xEE, form[kFormLen];
    TypedName t;
    ASSERT_TRUE(type_name(c.typed, &t, &drive, form));
    EXPECT_EQ(drive, c.drive);
    EXPECT_EQ(text(form), c.form);
    EXPECT_EQ(t.wild, c.wild);
  }
}

TEST(Names, IllegalTypedSpecifications) {
  const char* const cases[] = {
      "123456789",    // a name too long is refused at its end
      "123456789.x", "abcdefgh*",
      "*x",           // '*' filled the name already
      "x.abcd",
      "x.abc*",       // '*' overfills a full extension
      ".x", "a.b.c", "ab:x", "a.b:", "a:", "a b", "a,b", "",
  };
  for (const char* typed : cases) {
    SCOPED_TRACE(typed);
    uint8_t drive, form[kFormLen];
    TypedName t;
    EXPECT_FALSE(type_name(typed, &t, &drive, form));
  }
}

TEST(Names, ReceivedNamesKeepTheirBytesAndCountTheNamePart) {
  // The first dot splits the name, so "a.b.c" keeps "b.c" as its extension. Parts are cut to 8 and
  // 3 bytes, and the count is of the bytes kept: "verylongname" has 12 but returns 8. It has the
  // same meaning as base_len in the numbered names below.
  struct Case {
    const char* received;
    const char* form;
    int name_chars;
  } const cases[] = {
      {"hello.txt", "hello   txt", 5},
      {"verylongname.extension", "verylongext", 8},
      {".bashrc", "        bas", 0},
      {"a.b.c", "a       b.c", 1},
      {"noext", "noext      ", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    uint8_t form[kFormLen];
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.received);
    EXPECT_EQ(names_received(bytes, static_cast<uint16_t>(std::string(c.received).size()), form), c.name_chars);
    EXPECT_EQ(text(form), c.form);
  }
}

// The screen shows a received name's whole name part and at most three
// bytes of its extension.
TEST(Names, ReceivedNamesAsTheScreenShowsThem) {
  struct Case {
    const char* received;
    const char* shown;
  } const cases[] = {
      {"hello.txt", "hello.txt"},
      {"verylongname.extension", "verylongname.ext"},  // the name part whole
      {"a.b.c", "a.b.c"},                              // the first dot parts them
      {"noext", "noext"},
      {"dot.", "dot."},
      {".bashrc", ".bas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.received);
    const uint16_t n = names_received_shown(bytes, static_cast<uint16_t>(strlen(c.received)));
    EXPECT_EQ(std::string(c.received, n), c.shown);
  }
}

// A received name without its directories (any of / \ :) and leading dots.
TEST(Names, BaseNamesDropDirectoriesAndLeadingDots) {
  struct Case {
    std::string received;
    const char* base;
  } const cases[] = {
      {"FOO.TXT", "FOO.TXT"},
      {"dir/sub/foo.txt", "foo.txt"},
      {"C:\\dos\\autoexec.bat", "autoexec.bat"},
      {"a:b", "b"},
      {"/etc/passwd", "passwd"},
      {"../../x", "x"},
      {".profile", "profile"},
      {"dir/...x.y", "x.y"},
      {"a..b.", "a..b."},  // dots after the first character stay
      {"dir/", ""},
      {"...", ""},
      {"", ""},
      {std::string("safe\0/../evil", 13), "safe"},  // nothing after a NUL counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    char base[32];
    memset(base, 'Z', sizeof base);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.received.data());
    const uint16_t n = names_base_name(bytes, static_cast<uint16_t>(c.received.size()), base);
    EXPECT_STREQ(base, c.base);
    EXPECT_EQ(n, strlen(c.base));
  }
  // The length given is the end: bytes beyond it are never read.
  const auto* cut = reinterpret_cast<const uint8_t*>("abc/def");
  char base[8];
  names_base_name(cut, 4, base);
  EXPECT_STREQ(base, "");
}

// A directory entry's own 8.3 form, or else its alias (nullptr: none).
TEST(Names, DirectoryEntriesByTheirOwnFormOrTheirAlias) {
  // The alias splits at the last dot and drops blanks and earlier dots, so "a.b.c" becomes AB and
  // C, unlike a received name. Other bytes that it does not keep turn into '_' one by one: an
  // accented letter of two UTF-8 bytes gives two. That is why the last accented name is 5 + 4 = 9
  // bytes long and has no form of its own. A name with a leading dot gets neither form.
  struct Case {
    const char* host;
    const char* own;
    const char* alias;
  } const cases[] = {
      {"README.TXT", "README  TXT", "README  TXT"},
      {"readme.txt", "README  TXT", "README  TXT"},
      {"Makefile", "MAKEFILE   ", "MAKEFILE   "},
      {"a.b.c", nullptr, "AB      C  "},
      {"long file name.text", nullptr, "LONGFILETEX"},
      {"x y", nullptr, "XY         "},
      {"a+b=c", "A+B=C      ", "A_B_C      "},  // any visible byte fits as it stands
      {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9T\xc3\xa9   TXT", "__T__   TXT"},
      {"\xc3\xa9t\xc3\xa9long.txt", nullptr, "__T__LONTXT"},
      {"name.", nullptr, "NAME       "},
      {"tab\tname", nullptr, "TAB_NAME   "},
      {".hidden", nullptr, nullptr},
      {"...", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    uint8_t form[kFormLen];
    expect_form(names_from_host(c.host, form), form, c.own);
    expect_form(names_alias(c.host, form), form, c.alias);
  }
}

TEST(Names, FormsAsDirectoryNamesAndAsSentNames) {
  struct Case {
    const char* form;
    const char* host;  // nullptr: no usable directory name
    const char* sent;
  } const cases[] = {
      {"A       B  ", "A.B", "A.B"},
      {"ABC        ", "ABC", "ABC."},
      {"A/B     \x01  ", "A_B._", "A/B."},  // '/' and controls harmless in the directory; controls not sent
      {"A B     C D", "A B.C D", "AB.CD"},
      {"           ", nullptr, "."},
      {".          ", nullptr, ".."},
      {"..         ", nullptr, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const auto* form = reinterpret_cast<const uint8_t*>(c.form);
    char host[kFormTextSize];
    EXPECT_EQ(names_host_text(form, host), c.host != nullptr);
    if (c.host) {
      EXPECT_STREQ(host, c.host);
    }
    uint8_t sent[kFormTextSize];
    const uint8_t n = names_sent_text(form, sent);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent), n), c.sent);
  }
}

// A received name is created under its directory name: no byte of it may
// make a name that shows as a control sequence in a listing or a shell.
TEST(Names, DirectoryNamesHoldNoControlBytes) {
  struct Case {
    const char* form;
    const char* host;
  } const cases[] = {
      {"A\nB     TXT", "A_B.TXT"},
      {"X\x1b[2J   TXT", "X_[2J.TXT"},
      {"X\x1b]0;P\x07 \x1b\\\x07", "X_]0;P_._\\_"},
      {"\x7f\x1f\x01     \x7f" "A ", "___._A"},
      {"CAF\xc3\xa9   TXT", "CAF\xc3\xa9.TXT"},  // bytes from the high half stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(strlen(c.form), static_cast<size_t>(kFormLen));
    char host[kFormTextSize];
    EXPECT_TRUE(names_host_text(reinterpret_cast<const uint8_t*>(c.form), host));
    EXPECT_STREQ(host, c.host);
  }
}

// Peers' texts shown on the terminal: printable ASCII and valid UTF-8 as
// they are, everything that could act on the terminal as \xNN.
TEST(Names, ShownPiecesDisarmControlBytes) {
  struct Case {
    std::string text;
    std::string shown;
  } const cases[] = {
      {"NOTES.TXT", "NOTES.TXT"},
      {"x\x1b]0;PWNED\x07.TXT", "x\\x1b]0;PWNED\\x07.TXT"},
      {"x\x1b[2J.TXT", "x\\x1b[2J.TXT"},
      {"a\\b\x7f", "a\\\\b\\x7f"},
      {std::string("n\0ul", 4), "n\\x00ul"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},   // a C1 control (CSI)
      {"\xe9t\xc3", "\\xe9t\\xc3"},            // no valid sequence, one cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string shown;
    const auto* p = reinterpret_cast<const uint8_t*>(c.text.data());
    uint32_t left = static_cast<uint32_t>(c.text.size());
    while (left > 0) {
      char piece[kShownPieceSize];
      const int took = names_shown_piece(p, left, piece);
      ASSERT_GT(took, 0);
      shown += piece;
      p += took;
      left -= static_cast<uint32_t>(took);
    }
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(Names, SentNamesDropBytesFromTheHighHalf) {
  const uint8_t form[kFormLen] = {'A', 0x80, 0xE9, 'B', ' ', ' ', ' ', ' ', 'T', 0xFF, ' '};
  uint8_t sent[kFormTextSize];
  // Both constructor arguments are evaluated before the string is built, so sent is already filled
  // when its bytes are copied.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent), names_sent_text(form, sent)), "AB.T");
}

TEST(Names, RequestedPatterns) {
  // '*' is accepted only at the end of a part. Without a dot the extension is blank, not wild, so
  // "a*" asks for names that have no extension.
  struct Case {
    const char* request;
    const char* form;  // nullptr: not an 8.3 pattern
  } const cases[] = {
      {"*.txt", "????????TXT"}, {"a*", "A???????   "}, {"x.*", "X       ???"}, {"F?.C", "F?      C  "},
      {"a*b", nullptr},         {"a.b.c", nullptr},   {"longname1", nullptr}, {".x", nullptr},
      {"x.abcd", nullptr},      {"a b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    uint8_t form[kFormLen];
    expect_form(names_pattern(c.request, form), form, c.form);
  }
}

TEST(Names, NumberedNamesKeepWhatFitsAndTheExtension) {
  // The tilde and digits take their room from the end of the name part, which keeps at most 8 - 1
  // - digits bytes: 123 leaves 4 of LONGNAME, and 42 leaves 5 of ABCDEF. A short name such as AB
  // is kept whole, with the number right after its base_len bytes.
  struct Case {
    const char* base;
    int base_len;
    int number;
    const char* form;
  } const cases[] = {
      {"LONGNAMETXT", 8, 1, "LONGNA~1TXT"},
      {"LONGNAMETXT", 8, 123, "LONG~123TXT"},
      {"AB         ", 2, 5, "AB~5       "},
      {"ABCDEF  C  ", 6, 42, "ABCDE~42C  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    uint8_t form[kFormLen];
    names_numbered(reinterpret_cast<const uint8_t*>(c.base), c.base_len, c.number, form);
    EXPECT_EQ(text(form), c.form);
  }
}

TEST(Names, PatternsMatchInEitherCase) {
  // Neither length is passed, so both strings must supply all 11 bytes of a form, blanks included.
  auto match = [](const char* pattern, const char* form) {
    return names_match(reinterpret_cast<const uint8_t*>(pattern), reinterpret_cast<const uint8_t*>(form));
  };
  // '?' also matches the padding blanks, here the last two of the name part; a literal byte does
  // not, as the "TX " case shows.
  EXPECT_TRUE(match("????????TXT", "README  TXT"));
  EXPECT_TRUE(match("read?e  txt", "README  TXT"));
  EXPECT_FALSE(match("????????TXT", "README  TX "));
  EXPECT_FALSE(match("README  TXT", "READ    TXT"));
  EXPECT_TRUE(names_equal_nocase("ReadMe.Txt", "README.TXT"));
  EXPECT_FALSE(names_equal_nocase("README.TX", "README.TXT"));
  EXPECT_EQ(names_upper(0xE9), 0xE9);  // only ASCII letters fold
}

}  // namespace
