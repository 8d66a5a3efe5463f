// Builds keyword tables as constant byte arrays at compile time:
//   count, then per entry: length, keyword, '$', value low byte, value high byte.
// The entries must be given in ascending order of their text; the matcher
// relies on it, and the table definition fails to compile otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parser/parser.h"

struct KeywordSpec {
  std::string_view text;  // upper case letters, digits and '-'
  uint16_t value;
};

template <size_t Size>
struct KeywordBytes {
  uint8_t bytes[Size];
  constexpr operator KeywordTable() const { return bytes; }
};

template <size_t Count>
constexpr size_t keyword_table_size(const KeywordSpec (&entries)[Count]) {
  size_t size = 1;
  for (const KeywordSpec& e : entries) size += e.text.size() + 4;
  return size;
}

template <size_t Count>
constexpr bool keyword_table_valid(const KeywordSpec (&entries)[Count]) {
  if (Count > 255) return false;
  for (size_t i = 0; i < Count; ++i) {
    const std::string_view t = entries[i].text;
    if (t.empty() || t.size() > 255 || t.find('$') != std::string_view::npos) return false;
    if (i > 0 && !(entries[i - 1].text < t)) return false;
  }
  return true;
}

template <size_t Size, size_t Count>
constexpr KeywordBytes<Size> make_keyword_table(const KeywordSpec (&entries)[Count]) {
  KeywordBytes<Size> table{};
  size_t at = 0;
  table.bytes[at++] = static_cast<uint8_t>(Count);
  for (const KeywordSpec& e : entries) {
    table.bytes[at++] = static_cast<uint8_t>(e.text.size());
    for (char c : e.text) table.bytes[at++] = static_cast<uint8_t>(c);
    table.bytes[at++] = '$';
    table.bytes[at++] = static_cast<uint8_t>(e.value & 0xFF);
    table.bytes[at++] = static_cast<uint8_t>(e.value >> 8);
  }
  return table;
}

template <size_t Count>
struct KeywordSpecs {
  KeywordSpec entries[Count];
};

// The keywords of a table of commands, each entry's value its index there, so
// that the matched value finds the command's own entry: `commands` is an array
// of records with a `keyword`, in ascending order of it.
template <typename Command, size_t Count>
constexpr KeywordSpecs<Count> keywords_by_index(const Command (&commands)[Count]) {
  KeywordSpecs<Count> specs{};
  for (size_t i = 0; i < Count; ++i) specs.entries[i] = {commands[i].keyword, static_cast<uint16_t>(i)};
  return specs;
}

// KEYWORD_TABLE_OF(name, entries) defines the constant table `name` from a
// constant array of KeywordSpec.
#define KEYWORD_TABLE_OF(name, entries)                                   \
  static_assert(keyword_table_valid(entries),                             \
                #name ": keywords must be distinct, ascending, without '$'"); \
  constexpr auto name = make_keyword_table<keyword_table_size(entries)>(entries)

// KEYWORD_TABLE(name, {"TEXT", value}, ...) defines the constant table `name`.
#define KEYWORD_TABLE(name, ...)                          \
  constexpr KeywordSpec name##_entries[] = {__VA_ARGS__}; \
  KEYWORD_TABLE_OF(name, name##_entries)
