# libFuzzer builds: clang only. Everything the targets link is instrumented
# for coverage and built with the address and undefined-behaviour sanitizers,
# so that a reader's fault stops the run at the byte that caused it.
option(NIMBOLANE_FUZZ "Build the libFuzzer targets of tests/fuzz (clang)" OFF)

if(NIMBOLANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NIMBOLANE_FUZZ needs clang (cmake --preset fuzz)")
  endif()
  # clang 14 cannot emit the function-type check's data for a coroutine
  # ("Cannot represent a difference across sections"); the rest of UBSan stays.
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Asio looks for clang's coroutines only in libc++'s experimental header;
  # with libstdc++ clang has the standard ones, as g++ does.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()
