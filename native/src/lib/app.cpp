/*
 * Prints why the program cannot start to stderr and exits with 101.
 */
#include "lib/app.hpp"

#include <cstdio>

namespace velmar {

int app_main(int, char**) {
  std::fputs("Velmar could not start: the desktop shell is not available yet\n", stderr);
  return 101;
}

}  // namespace velmar
