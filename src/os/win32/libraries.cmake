# The libraries of the Windows flavour. nlohmann/json, fmt and Asio are used in
# their header-only forms straight from the host's packages (they are plain
# C++ that mingw-w64 compiles as well); the headers are reached through a
# folder of links so that the host's C library headers stay out of sight.
set(_nimbolane_win32_inc ${CMAKE_BINARY_DIR}/win32-include)
file(MAKE_DIRECTORY ${_nimbolane_win32_inc})
foreach(_item fmt nlohmann asio asio.hpp)
  if(NOT EXISTS /usr/include/${_item})
    message(FATAL_ERROR "The Windows flavour needs the host's /usr/include/${_item} (scripts/setup installs it)")
  endif()
  if(NOT EXISTS ${_nimbolane_win32_inc}/${_item})
    file(CREATE_LINK /usr/include/${_item} ${_nimbolane_win32_inc}/${_item} SYMBOLIC)
  endif()
endforeach()

add_library(nlohmann_json INTERFACE)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${_nimbolane_win32_inc})

add_library(fmt_header_only INTERFACE)
add_library(fmt::fmt ALIAS fmt_header_only)
target_include_directories(fmt_header_only SYSTEM INTERFACE ${_nimbolane_win32_inc})
target_compile_definitions(fmt_header_only INTERFACE FMT_HEADER_ONLY)

# Windows 10 is the oldest system the program supports; the wide-character
# forms of the API are the only ones the program calls.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

# mingw-w64's g++ 12 reports Asio's coroutine frames (its own sized operator
# new and delete) as mismatched at the end of every coroutine that awaits; the
# pair is Asio's and matches, so that one diagnostic is off in this flavour.
add_compile_options(-Wno-mismatched-new-delete)

# Brotli and libsodium, cross-built from Debian's source packages by
# scripts/windows-deps into a prefix of static libraries.
set(NIMBOLANE_WINDOWS_DEPS ${CMAKE_SOURCE_DIR}/build/windows-deps/prefix CACHE PATH
    "Prefix of the Windows flavour's cross-built C libraries")
foreach(_lib brotlienc brotlidec sodium)
  if(NOT EXISTS ${NIMBOLANE_WINDOWS_DEPS}/lib/lib${_lib}.a)
    message(FATAL_ERROR "lib${_lib}.a is missing from ${NIMBOLANE_WINDOWS_DEPS} (scripts/windows-deps builds it)")
  endif()
endforeach()
add_library(nimbolane_brotli INTERFACE)
target_include_directories(nimbolane_brotli SYSTEM INTERFACE ${NIMBOLANE_WINDOWS_DEPS}/include)
target_link_libraries(nimbolane_brotli INTERFACE ${NIMBOLANE_WINDOWS_DEPS}/lib/libbrotlienc.a
                                                 ${NIMBOLANE_WINDOWS_DEPS}/lib/libbrotlidec.a)
add_library(nimbolane_sodium INTERFACE)
target_include_directories(nimbolane_sodium SYSTEM INTERFACE ${NIMBOLANE_WINDOWS_DEPS}/include)
target_compile_definitions(nimbolane_sodium INTERFACE SODIUM_STATIC)
target_link_libraries(nimbolane_sodium INTERFACE ${NIMBOLANE_WINDOWS_DEPS}/lib/libsodium.a)
