# Build-time settings of the product. The test build points the service and
# update addresses at loopback so that tests talk to local fakes only.
option(NIMBOLANE_TEST_BUILD "Point service addresses at loopback fakes" OFF)

if(NIMBOLANE_TEST_BUILD)
  set(_service "http://127.0.0.1:18080")
else()
  set(_service "https://api.nimbolane.com")
endif()

set(NIMBOLANE_UPDATE_BASE "${_service}" CACHE STRING "Scheme and host of the update endpoint")
# The service's addresses: one host; the bases carry no trailing slash.
set(NIMBOLANE_API_BASE "${_service}/api/v1" CACHE STRING "Base address of the service API")
set(NIMBOLANE_SUPPORT_BASE "${_service}/api/support" CACHE STRING "Base address of the support API")
set(NIMBOLANE_PAYMENT_CREATE_URL "${_service}/api/payment/create" CACHE STRING "Payment creation address")
if(NIMBOLANE_TEST_BUILD)
  set(_site "${_service}")
else()
  set(_site "https://nimbolane.com")
endif()
set(NIMBOLANE_SITE_BASE "${_site}" CACHE STRING "Base address of the service's web site")
if(NOT NIMBOLANE_TEST_BUILD)
  # The product talks to its service over TLS only; a plain address is a build mistake.
  foreach(_addr NIMBOLANE_API_BASE NIMBOLANE_SUPPORT_BASE NIMBOLANE_PAYMENT_CREATE_URL NIMBOLANE_SITE_BASE)
    if(NOT "${${_addr}}" MATCHES "^https://")
      message(FATAL_ERROR "${_addr} must be an https address in the product build: ${${_addr}}")
    endif()
  endforeach()
endif()
# minisign public key (Base64 of its two-line text form) that update packages are signed with.
set(NIMBOLANE_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDYyNDlDQTRBNkQ2NzJERjIKUldUeUxXZHRTc3BKWXVMNzRmc1dTOFdjTVpuVmJERk1MaUJpd0pxZ3pkR1k2Z0l1SGZ0NkJDbkMK"
    CACHE STRING "Updater public key")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
