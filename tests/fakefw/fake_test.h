// gtest fixture for loader tests on the fake firmware: resets the fake and
// the loader's globals before each test.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tests/fakefw/fake_firmware.h"
#include "uefi/cmdline.h"
#include "uefi/console.h"

// Puts the loader's globals back to their values at load (fake_globals.cpp).
void reset_loader_globals();

class FakeFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
  }
};

// Text with the carriage returns that the console writes before each line
// feed taken out.
inline std::string without_cr(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// All console output so far, without those carriage returns.
inline std::string console_lf() { return without_cr(fake_console_text()); }
