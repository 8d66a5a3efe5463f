// The 8.3 name codec.
#include "names/names.h"

#include <cstdio>
#include <cstring>

namespace {

// Punctuation a typed name accepts besides the range '0' to 'z'.
constexpr char kTypedPunctuation[] = "$&#@!%'()-<>{}_\\^~|`";
// Punctuation an alias keeps besides letters and digits.
constexpr char kAliasPunctuation[] = "!#$%&'()-@^_{}~";

// ':' and '=' lie inside the range but have cases of their own in typed_name_add, so they never
// count as plain name characters.
bool typed_char(uint8_t c) {
  if (c >= '0' && c <= 'z' && c != ':' && c != '=') return true;
  return memchr(kTypedPunctuation, c, sizeof kTypedPunctuation - 1) != nullptr;
}

// Puts one character into the typed name's current part.
void typed_put(TypedName* t, uint8_t c) {
  if (!t->dot) {
    // The count goes up even when the byte finds no room. A ninth name character leaves `form`
    // alone but makes the count 9, which the '.' case or typed_name_end then refuses.
    if (t->name_count < kNameLen) t->form[t->name_count] = c;
    ++t->name_count;
  } else {
    if (t->ext_count < kExtLen) t->form[kNameLen + t->ext_count] = c;
    ++t->ext_count;
  }
}

bool alias_char(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && memchr(kAliasPunctuation, c, sizeof kAliasPunctuation - 1) != nullptr;
}

// Puts the first `room` characters of [from, to) into `out` as an alias
// part; the count written.
int alias_part(const char* from, const char* to, uint8_t* out, int room) {
  int n = 0;
  for (const char* p = from; p < to && n < room; ++p) {
    const uint8_t c = names_upper(static_cast<uint8_t>(*p));
    // A skipped blank or dot takes no room: "my.long file" gives "MYLONGFI", eight characters
    // drawn from the first ten.
    if (c == ' ' || c == '.') continue;
    out[n++] = alias_char(c) ? c : '_';
  }
  return n;
}

// Length of the UTF-8 sequence at the start of the `len` bytes at p (2 to
// 4), or 0 when they hold no valid one (a stray continuation byte, an
// overlong form, a surrogate, beyond U+10FFFF, cut short).
int utf8_length(const uint8_t* p, uint32_t len) {
  const uint8_t c = p[0];
  int n;
  // Only the second byte's range depends on the lead byte. E0 needs A0 or more and F0 needs 90 or
  // more, or the form is overlong; ED stops at 9F, before the surrogates; F4 stops at 8F, at
  // U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so that a sequence cut short is refused before p[1] or a later
  // byte is read.
  if (len < static_cast<uint32_t>(n) || p[1] < lo || p[1] > hi) return 0;
  for (int i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

}  // namespace

uint8_t names_upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

bool names_equal_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (names_upper(static_cast<uint8_t>(*a)) != names_upper(static_cast<uint8_t>(*b))) return false;
  // The loop stops at the first NUL in either text, so this holds only when both ended together:
  // "AB" and "abc" differ here.
  return *a == *b;
}

// Each byte is read before its own place is written, so `out` may be `form`.
void names_upper_form(const uint8_t* form, uint8_t* out) {
  for (int i = 0; i < kFormLen; ++i) out[i] = names_upper(form[i]);
}

// Blanks are compared like other bytes: a pattern "A" padded with blanks fits only the name "A",
// while '?' also fits the padding, so eleven of them fit every form.
bool names_match(const uint8_t* pattern, const uint8_t* form) {
  for (int i = 0; i < kFormLen; ++i)
    if (pattern[i] != '?' && names_upper(pattern[i]) != form[i]) return false;
  return true;
}

void typed_name_start(TypedName* t, uint8_t* drive, uint8_t* form) {
  *drive = 0;
  memset(form, ' ', kFormLen);
  *t = TypedName{drive, form, 0, 0, false, false};
}

bool typed_name_add(TypedName* t, uint8_t c) {
  switch (c) {
    case '.':
      // The name's length is settled here, because after the dot typed_put counts only extension
      // characters.
      if (t->name_count == 0 || t->name_count > kNameLen || t->dot) return false;
      t->dot = true;
      return true;
    case ':':
      // The one character stored so far names the drive: 'A' is 1.
      if (t->dot || t->name_count != 1) return false;
      *t->drive = static_cast<uint8_t>(t->form[0] - 64);
      // The drive letter was stored as a name character; it is taken back so that the name starts
      // again at the first byte.
      t->form[0] = ' ';
      t->name_count = 0;
      return true;
    case '*':
      if (!t->dot) {
        if (t->name_count >= kNameLen) return false;
        while (t->name_count < kNameLen) typed_put(t, '?');
      } else if (t->ext_count < kExtLen) {
        while (t->ext_count < kExtLen) typed_put(t, '?');
      } else {
        ++t->ext_count;  // a '*' in a full extension overfills it
      }
      t->wild = true;
      return true;
    case '=':
      typed_put(t, '?');
      t->wild = true;
      return true;
    default:
      if (!typed_char(c)) return false;
      typed_put(t, names_upper(c));
      return true;
  }
}

bool typed_name_end(const TypedName* t) {
  if (t->name_count == 0) return false;
  // With a dot the name was already measured when the dot came. An empty extension is accepted, so
  // "A." may end here.
  if (!t->dot && t->name_count > kNameLen) return false;
  return t->ext_count <= kExtLen;
}

uint16_t names_received_shown(const uint8_t* text, uint16_t len) {
  uint16_t shown = 0;
  while (shown < len && text[shown] != '.') ++shown;
  // "README.TEXT" has 6 bytes before its dot, so 10 are shown: "README.TEX". Without a dot the sum
  // passes `len` and the whole name is shown.
  shown = static_cast<uint16_t>(shown + 1 + kExtLen);  // the dot and the extension
  return shown < len ? shown : len;
}

bool names_separator(uint8_t c) { return c == '/' || c == '\\' || c == ':'; }

uint16_t names_base_name(const uint8_t* text, uint16_t len, char* out) {
  uint16_t n = 0;
  for (uint16_t i = 0; i < len && text[i] != 0; ++i) {
    const uint8_t c = text[i];
    // Starting over at every separator leaves just the last component: "a/b\..c" gives "c". A name
    // ending in a separator gives an empty text and 0.
    if (names_separator(c))
      n = 0;
    else if (c != '.' || n > 0)
      out[n++] = static_cast<char>(c);
  }
  out[n] = 0;
  return n;
}

int names_received(const uint8_t* text, uint16_t len, uint8_t* form) {
  memset(form, ' ', kFormLen);
  int name_chars = 0;
  int ext_chars = 0;
  bool in_ext = false;
  for (uint16_t i = 0; i < len; ++i) {
    const uint8_t c = text[i];
    // Only the first dot divides the name; later ones are stored as extension bytes, so "A.B.C"
    // has the extension "B.C". Case and control bytes are kept as received.
    if (!in_ext && c == '.') {
      in_ext = true;
    } else if (!in_ext) {
      if (name_chars < kNameLen) form[name_chars++] = c;
    } else if (ext_chars < kExtLen) {
      form[kNameLen + ext_chars++] = c;
    }
  }
  return name_chars;
}

bool names_from_host(const char* host, uint8_t* form) {
  memset(form, ' ', kFormLen);
  int n = 0, e = 0;
  bool dot = false;
  for (const char* p = host; *p; ++p) {
    const uint8_t c = static_cast<uint8_t>(*p);
    if (c <= ' ' || c == 0x7F) return false;
    if (c == '.') {
      if (dot || n == 0) return false;
      dot = true;
      continue;
    }
    if (!dot) {
      if (n == kNameLen) return false;
      form[n++] = names_upper(c);
    } else {
      if (e == kExtLen) return false;
      form[kNameLen + e++] = names_upper(c);
    }
  }
  // "A." is refused: its form would be the same as that of "A", and names_host_text would give
  // back the name without the dot.
  return n > 0 && (!dot || e > 0);
}

bool names_alias(const char* host, uint8_t* form) {
  memset(form, ' ', kFormLen);
  if (host[0] == '.' || host[0] == 0) return false;
  const char* end = host + strlen(host);
  // The last dot divides here, unlike in names_received: "a.tar.gz" becomes "ATAR" and "GZ".
  const char* dot = strrchr(host, '.');
  if (!dot) dot = end;
  if (alias_part(host, dot, form, kNameLen) == 0) return false;
  if (dot < end) alias_part(dot + 1, end, form + kNameLen, kExtLen);
  return true;
}

bool names_host_text(const uint8_t* form, char* out) {
  const uint8_t* name = form;
  const uint8_t* ext = form + kNameLen;
  int nlen = kNameLen, elen = kExtLen;
  while (nlen > 0 && name[nlen - 1] == ' ') --nlen;
  while (elen > 0 && ext[elen - 1] == ' ') --elen;
  // A refused blank name still leaves `out` a valid, empty text.
  out[0] = 0;
  if (nlen == 0) return false;
  // Nothing a peer sent may make a name that leaves the directory or that
  // shows as a control sequence in a listing.
  auto host_char = [](uint8_t c) { return (c == '/' || c < 0x20 || c == 0x7F) ? '_' : static_cast<char>(c); };
  int n = 0;
  for (int i = 0; i < nlen; ++i) out[n++] = host_char(name[i]);
  if (elen > 0) {
    out[n++] = '.';
    for (int i = 0; i < elen; ++i) out[n++] = host_char(ext[i]);
  }
  out[n] = 0;
  return strcmp(out, ".") != 0 && strcmp(out, "..") != 0;
}

uint8_t names_sent_text(const uint8_t* form, uint8_t* out) {
  uint8_t n = 0;
  auto keep = [&](uint8_t c) {
    if (c >= 0x21 && c < 0x80) out[n++] = c;
  };
  for (int i = 0; i < kNameLen; ++i) keep(form[i]);
  // The dot is written even when the extension is blank, so "README" goes out as "README.".
  out[n++] = '.';
  for (int i = 0; i < kExtLen; ++i) keep(form[kNameLen + i]);
  return n;
}

bool names_pattern(const char* text, uint8_t* form) {
  memset(form, ' ', kFormLen);
  int n = 0, e = 0;
  bool dot = false, star = false;
  for (const char* p = text; *p; ++p) {
    const uint8_t c = names_upper(static_cast<uint8_t>(*p));
    if (c == '.') {
      if (dot) return false;
      dot = true;
      star = false;
      continue;
    }
    if (star) return false;  // nothing may follow a '*' within its part
    // The reference makes the steps below advance the count of whichever part is being filled.
    int& count = dot ? e : n;
    const int room = dot ? kExtLen : kNameLen;
    uint8_t* part = form + (dot ? kNameLen : 0);
    if (c == '*') {
      while (count < room) part[count++] = '?';
      star = true;
      continue;
    }
    // A part that is too long is refused rather than cut, which leaves the name to the alias
    // search. '?' passes as an ordinary character and so matches any byte.
    if (c <= ' ' || count == room) return false;
    part[count++] = c;
  }
  return n > 0;
}

void names_numbered(const uint8_t* base, int base_len, int number, uint8_t* form) {
  char tail[kNameLen + 1];
  int tail_len = snprintf(tail, sizeof tail, "~%d", number);
  if (tail_len > kNameLen) tail_len = kNameLen;
  // The tail has priority over the name: "LONGNAME" with 12 keeps 5 characters and gives
  // "LONGN~12", while "AB" with 1 keeps both and gives "AB~1".
  const int keep = base_len < kNameLen - tail_len ? base_len : kNameLen - tail_len;
  uint8_t name[kNameLen];  // `form` may be `base`
  // The name must be saved before the blanks are written, or with `form` equal to `base` it would
  // be lost.
  memcpy(name, base, kNameLen);
  memmove(form + kNameLen, base + kNameLen, kExtLen);
  memset(form, ' ', kNameLen);
  memcpy(form, name, keep);
  memcpy(form + keep, tail, tail_len);
}

int names_shown_piece(const uint8_t* text, uint32_t len, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const uint8_t c = text[0];
  // An invalid sequence gives 0 and falls through to the hex branch below.
  const int seq = c >= 0x80 ? utf8_length(text, len) : 1;
  // U+0080 to U+009F are controls too: C2 80 to C2 9F.
  const bool c1 = seq == 2 && c == 0xC2 && text[1] < 0xA0;
  int n = 0;
  if (seq > 1 && !c1) {
    memcpy(out, text, static_cast<size_t>(seq));
    out[seq] = 0;
    return seq;
  }
  if (c >= 0x20 && c < 0x7F) {
    // Doubling the backslash keeps a literal "\x1b" in the text distinct from an escaped control
    // byte.
    if (c == '\\') out[n++] = '\\';
    out[n++] = static_cast<char>(c);
  } else {
    out[n++] = '\\';
    out[n++] = 'x';
    out[n++] = kHex[c >> 4];
    out[n++] = kHex[c & 0xF];
  }
  out[n] = 0;
  // Just one byte is consumed, even for a C1 control: C2 9B shows as "\xc2", and the next call
  // finds 9B a stray continuation byte and shows "\x9b".
  return 1;
}
