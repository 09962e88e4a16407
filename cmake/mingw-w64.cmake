# Cross-compiling the Windows flavour on the development host with mingw-w64.
# The posix thread model is the one with std::thread and std::mutex (GoogleTest
# needs them too); everything is linked statically so that the executables
# import system DLLs only and run under Wine or Windows as they are.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NIMBOLANE_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${NIMBOLANE_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${NIMBOLANE_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${NIMBOLANE_MINGW_TRIPLE}-windres REQUIRED)

# Libraries and headers come from the mingw sysroot only; the host's own would
# be the wrong ABI. Programs (compilers, wine) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${NIMBOLANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests (and their discovery) run the Windows executables through Wine.
find_program(NIMBOLANE_WINE NAMES wine)
if(NIMBOLANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBOLANE_WINE})
endif()
