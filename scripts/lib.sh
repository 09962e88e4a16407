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
    # Xvfb has no GPU, so WebKit's GPU painting goes through Mesa's software
    # rasteriser, whose painting threads have crashed the web process now and
    # then (a segfault in swrast_dri.so from a SkiaGPUWorker thread, the page
    # gone mid-test). Skia's own CPU painting draws the same page without it.
    WEBKIT_SKIA_ENABLE_CPU_RENDERING=${WEBKIT_SKIA_ENABLE_CPU_RENDERING:-1} \
      xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$@"
  fi
}
