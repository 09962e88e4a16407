# Build-time settings of the product. The test build points the service and
# update addresses at loopback so that tests talk to local fakes only.
option(NIMBOLANE_TEST_BUILD "Point service addresses at loopback fakes" OFF)

if(NIMBOLANE_TEST_BUILD)
  set(_service "http://127.0.0.1:18080")
else()
  set(_service "https://api.nimbolane.com")
endif()

set(NIMBOLANE_UPDATE_BASE "${_service}" CACHE STRING "Scheme and host of the update endpoint")
# minisign public key (Base64 of its two-line text form) that update packages are signed with.
set(NIMBOLANE_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDYyNDlDQTRBNkQ2NzJERjIKUldUeUxXZHRTc3BKWXVMNzRmc1dTOFdjTVpuVmJERk1MaUJpd0pxZ3pkR1k2Z0l1SGZ0NkJDbkMK"
    CACHE STRING "Updater public key")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
