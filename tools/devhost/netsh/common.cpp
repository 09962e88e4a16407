/*
 * Prints a fixed message and returns 1 as the exit code.
 */
#include "common.hpp"

#include <cstdio>

namespace netsh {

int syntax_error() {
  print("The syntax supplied for this command is not valid. Check help for the correct syntax.\r\n\r\n");
  return 1;
}

}  // namespace netsh
