// What both programs' option tests check of a refused command line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// The words of a command line, bracketed, for a test's trace.
inline std::string shown_words(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& w : args) s += "[" + w + "] ";
  return s;
}

// A usage error as `program` writes it: its name first, `message` in it, and
// "Try 'PROGRAM --help'." as its second and last line.
inline void expect_usage_error(const std::string& text, const std::string& program, const std::string& message) {
  EXPECT_EQ(text.rfind(program + ": ", 0), 0u) << text;
  EXPECT_NE(text.find(message), std::string::npos) << text;
  const std::string hint = "Try '" + program + " --help'.\n";
  ASSERT_GE(text.size(), hint.size());
  EXPECT_EQ(text.substr(text.size() - hint.size()), hint) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}
