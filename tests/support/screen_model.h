// The screen a terminal shows after the program's own console codes (as the
// fake console captures them, before any rendering): ESC Y row+32 col+32,
// ESC H, ESC J, ESC K, CR, LF and printable bytes on an 80x25 screen, for
// comparing what two byte streams leave on the screen.
#pragma once

#include <string>
#include <vector>

struct ScreenModel {
  static constexpr int kRows = 25;
  static constexpr int kCols = 80;
  std::vector<std::string> rows = std::vector<std::string>(kRows, std::string(kCols, ' '));
  int row = 0, col = 0;

  void put(char c) {
    if (col >= kCols) {
      col = 0;
      line_feed();
    }
    rows[row][col++] = c;
  }
  void line_feed() {
    if (row + 1 < kRows) {
      ++row;
      return;
    }
    rows.erase(rows.begin());
    rows.push_back(std::string(kCols, ' '));
  }
  void erase_line_from_cursor() {
    if (col < kCols) rows[row].replace(col, kCols - col, kCols - col, ' ');
  }

  static ScreenModel of(const std::string& bytes) {
    ScreenModel s;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\x1b' && i + 1 < bytes.size()) {
        const char op = bytes[++i];
        if (op == 'Y' && i + 2 < bytes.size()) {
          s.row = bytes[i + 1] - 32;
          s.col = bytes[i + 2] - 32;
          i += 2;
        } else if (op == 'H') {
          s.row = s.col = 0;
        } else if (op == 'J') {
          for (int r = s.row; r < kRows; ++r) s.rows[r] = std::string(kCols, ' ');
        } else if (op == 'K') {
          s.erase_line_from_cursor();
        }
      } else if (c == '\r') {
        s.col = 0;
      } else if (c == '\n') {
        s.line_feed();
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        s.put(c);
      }
    }
    return s;
  }

  // The rows, and the cursor as "row,col" at the end.
  std::string text() const {
    std::string t;
    for (const std::string& r : rows) t += r + "|\n";
    return t + std::to_string(row) + "," + std::to_string(col) + "\n";
  }
};
