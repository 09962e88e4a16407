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

# ctest's own line per test, shortened to its outcome, time and name.
short_lines() {
  awk '
    /^ *Start +[0-9]+: / { next }
    match($0, /Test +#[0-9]+: [^ ]+/) {
      name = substr($0, RSTART, RLENGTH); sub(/Test +#[0-9]+: /, "", name)
      rest = substr($0, RSTART + RLENGTH)
      outcome = "ok"
      if (rest ~ /Skipped|Not Run|Disabled/) outcome = "skip"
      else if (rest !~ /Passed/) outcome = "FAIL"
      time = ""; if (match(rest, /[0-9.]+ sec/)) time = substr(rest, RSTART, RLENGTH - 4) "s"
      printf "%-4s %8s  %s\n", outcome, time, name
      fflush(); next
    }
    { print; fflush() }'
}

# The C++ suite of a test build, each test and the whole run bounded in time,
# its JUnit file written as $results/<preset>.xml (the caller names $results);
# further arguments go to ctest. As many tests at a time as there are cores,
# unless CTEST_PARALLEL_LEVEL says otherwise (a machine shared with others).
cxx_tests() {
  local preset=$1 per_test=$2 whole=$3
  shift 3
  timeout "$whole" ctest --preset "$preset" --timeout "$per_test" -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --output-on-failure \
    --output-junit "$results/$preset.xml" "$@" | short_lines
}

# A sanitizer build's batches of test files take up to 2 GiB each to compile:
# as many jobs as there are cores, but no more than 3 GiB of the memory
# available now allows each (ninja's own default of cores + 2 ran a loaded 24 GiB machine
# out of memory), unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
sanitizer_build_jobs() {
  local cores available_kib
  cores=$(nproc)
  available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  local by_memory=$(( ${available_kib:-0} / (3 * 1024 * 1024) ))
  if (( by_memory < 1 )); then by_memory=1; fi
  echo "${CMAKE_BUILD_PARALLEL_LEVEL:-$(( by_memory < cores ? by_memory : cores ))}"
}

# The C++ suite in a sanitizer build (linux-asan, linux-tsan), so that a data
# race, a use after free, a leak or undefined behaviour fails instead of
# showing once in a while. Only what the suite runs is built (not the program
# itself). The build, the suite and each test are bounded in time; further
# arguments go to ctest.
sanitizer_tests() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  timeout 2400 cmake --build --preset "$preset" -j "$(sanitizer_build_jobs)" --target nimbolane_tests test_fixtures devhost
  # The AddressSanitizer build is the suite's one run, the stand-in service's
  # Python tests included; ThreadSanitizer does not see into Python.
  [ "$preset" = linux-tsan ] && set -- --exclude-regex '^(standin|origin|scripts)\.' "$@"
  (export PATH=$(devhost_path "$preset") && cxx_tests "$preset" 600 1200 "$@")
}
