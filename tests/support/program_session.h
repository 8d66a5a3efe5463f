// Runs the whole program against scripted keys and hands back what it
// wrote after its start-up (screen clear, banner, first prompt).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "backend/fake/fake.h"
#include "shell/shell.h"

inline const std::string kPromptLine = "\r\nQuodle-86>";
inline const std::string kStartUp = std::string("\x1bH\x1bJ\x1bH") +
                                    "PELWA/Tobrick Heath/Zenith Z-100 Quodle-86 - ver 1.20\r\n" +
                                    kPromptLine;

inline int program_status = -1;
inline void run_program() { program_status = quodle_main(); }

// Types `keys` into a freshly started program. *ended (when given) tells
// whether the program ended by itself rather than waiting for more keys.
inline std::string program_session(const std::string& keys, bool* ended = nullptr) {
  fake_type(keys);
  const bool done = fake_run(run_program);
  if (ended) *ended = done;
  std::string out = fake_console_take();
  EXPECT_EQ(out.substr(0, kStartUp.size()), kStartUp);
  return out.size() >= kStartUp.size() ? out.substr(kStartUp.size()) : out;
}
