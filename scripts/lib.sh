# Shared by the scripts: paths, and the environment the program runs in on
# the development host.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The stand-ins for the Windows tools come first on the program's PATH.
devhost_path() { echo "$root/build/$1/devhost:$PATH"; }

# Runs "$@" on the display we have, or on a private Xvfb server when there is none.
with_display() {
  if [ -n "${DISPLAY:-}" ] && [ "${NIMBOLANE_FORCE_XVFB:-}" != 1 ]; then
    "$@"
  else
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$@"
  fi
}
