// gtest fixture for loader tests on the fake firmware: resets the fake and
// the loader's globals before each test.
#pragma once
#include <gtest/gtest.h>

#include "tests/fakefw/fake_firmware.h"
#include "uefi/steps.h"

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
