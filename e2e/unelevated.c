// Loaded into the program under test: while the flag file exists, the
// process no longer counts as elevated. The program must start elevated (it
// relaunches itself otherwise), so the test removes the rights only after the
// window is up, the way a tunnel-mode connect meets a program started without them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

uid_t geteuid(void) {
  static uid_t (*real)(void);
  if (!real) real = (uid_t (*)(void))dlsym(RTLD_NEXT, "geteuid");
  const char* flag = getenv("NIMBOLANE_E2E_UNELEVATED_FLAG");
  if (flag && access(flag, F_OK) == 0) return 1000;
  return real();
}
