// The tests' main(): GoogleTest reads its own options first (its
// GTEST_* variables among them), then the process leaves the test runner's
// environment behind for the one the tests build.
#include <gtest/gtest.h>

#include "support/environment.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vantrel::testing::adoptTestEnvironment();
  return RUN_ALL_TESTS();
}
