// Fixture for tests that run program code against the fake backend: every
// case starts from the built-in defaults with an empty script.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "backend/fake/fake.h"
#include "platform/platform.h"
#include "state/state.h"

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_program_state();
    fake_reset();
  }
  void TearDown() override { files_reset(); }
};

// Bytes as a string, for comparing with what the fake captured.
inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}
