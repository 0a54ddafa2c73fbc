// The Windows tests' entry: per-monitor DPI aware like the program, so the test windows,
// the monitors and the pictures agree in physical pixels. Started with the later-start
// flag, it is the second process of the single-instance tests instead.

#include <gtest/gtest.h>

#include "platform/windows/windows_backends.hpp"
#include "single_instance_child.hpp"

int main(int argc, char** argv) {
  if (auto code = velmar::wintest::run_later_start()) return static_cast<int>(*code);
  velmar::win::make_process_dpi_aware();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
