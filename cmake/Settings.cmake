# Build-time settings of the product. The test build points the service and
# update addresses at loopback so that tests talk to local fakes only.
option(NIMBOLANE_TEST_BUILD "Point service addresses at loopback fakes" OFF)

if(NIMBOLANE_TEST_BUILD)
  set(_service_default "http://127.0.0.1:18080")
else()
  set(_service_default "https://api.nimbolane.com")
endif()
# Scheme and host of the service. The development-host preset points it at the
# stand-in of tools/service on loopback; product builds keep the real service.
set(NIMBOLANE_SERVICE_BASE "${_service_default}" CACHE STRING "Scheme and host of the service (API, support, payments, updates)")
set(_service "${NIMBOLANE_SERVICE_BASE}")
# The addresses below are made from it once and then kept in the cache, where
# they can be set one by one; a new service base remakes them all, so that a
# build folder configured before never keeps the old host unnoticed.
if(NOT "${_service}" STREQUAL "${_NIMBOLANE_SERVICE_APPLIED}")
  foreach(_derived NIMBOLANE_UPDATE_BASE NIMBOLANE_API_BASE NIMBOLANE_SUPPORT_BASE NIMBOLANE_PAYMENT_CREATE_URL
                   NIMBOLANE_SITE_BASE)
    unset(${_derived} CACHE)
  endforeach()
  set(_NIMBOLANE_SERVICE_APPLIED "${_service}" CACHE INTERNAL "Service base the derived addresses were made from")
endif()
# A plain address is only ever acceptable on loopback: nothing then crosses a network.
set(_loopback "^http://(127\\.0\\.0\\.1|localhost)(:[0-9]+)?(/.*)?$")

set(NIMBOLANE_UPDATE_BASE "${_service}" CACHE STRING "Scheme and host of the update endpoint")
# The service's addresses: one host; the bases carry no trailing slash.
set(NIMBOLANE_API_BASE "${_service}/api/v1" CACHE STRING "Base address of the service API")
set(NIMBOLANE_SUPPORT_BASE "${_service}/api/support" CACHE STRING "Base address of the support API")
set(NIMBOLANE_PAYMENT_CREATE_URL "${_service}/api/payment/create" CACHE STRING "Payment creation address")
if(NIMBOLANE_TEST_BUILD OR "${_service}" MATCHES "${_loopback}")
  # The stand-in serves the web site's pages too.
  set(_site "${_service}")
else()
  set(_site "https://nimbolane.com")
endif()
set(NIMBOLANE_SITE_BASE "${_site}" CACHE STRING "Base address of the service's web site")
# Where the Xray core's geo data comes from when the installation ships none:
# the latest releases of the public geoip and domain-list projects. The test
# build points them at a loopback port where nothing listens.
if(NIMBOLANE_TEST_BUILD)
  set(_geoip "http://127.0.0.1:1/geoip.dat")
  set(_geosite "http://127.0.0.1:1/dlc.dat")
else()
  set(_geoip "https://github.com/v2fly/geoip/releases/latest/download/geoip.dat")
  set(_geosite "https://github.com/v2fly/domain-list-community/releases/latest/download/dlc.dat")
endif()
set(NIMBOLANE_GEOIP_URL "${_geoip}" CACHE STRING "Download address of geoip.dat")
set(NIMBOLANE_GEOSITE_URL "${_geosite}" CACHE STRING "Download address of the domain list stored as geosite.dat")
if(NOT NIMBOLANE_TEST_BUILD)
  # The product talks to its service over TLS only; a plain address is a build
  # mistake. The development host may talk plain HTTP to a stand-in on
  # loopback, the Windows product never.
  foreach(_addr NIMBOLANE_UPDATE_BASE NIMBOLANE_API_BASE NIMBOLANE_SUPPORT_BASE NIMBOLANE_PAYMENT_CREATE_URL
                NIMBOLANE_SITE_BASE NIMBOLANE_GEOIP_URL NIMBOLANE_GEOSITE_URL)
    if("${${_addr}}" MATCHES "^https://")
      continue()
    endif()
    if(NOT WIN32 AND "${${_addr}}" MATCHES "${_loopback}")
      continue()
    endif()
    message(FATAL_ERROR "${_addr} must be an https address in the product build: ${${_addr}}")
  endforeach()
endif()
# minisign public key (Base64 of its two-line text form) that update packages are signed with.
set(NIMBOLANE_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDYyNDlDQTRBNkQ2NzJERjIKUldUeUxXZHRTc3BKWXVMNzRmc1dTOFdjTVpuVmJERk1MaUJpd0pxZ3pkR1k2Z0l1SGZ0NkJDbkMK"
    CACHE STRING "Updater public key")

# The connectivity checks' public endpoints: two plain-HTTP "/generate_204"
# probes, two resolvers' IPv4 addresses with the TCP port tried directly, and
# the four outside resources of the resource check. The test build points
# them at loopback ports that the probe tests serve or leave closed.
if(NIMBOLANE_TEST_BUILD)
  set(_probe1 "http://127.0.0.1:18204/generate_204")
  set(_probe2 "http://127.0.0.1:18205/generate_204")
  set(_fallback1 "127.0.0.1:18443")
  set(_fallback2 "127.0.0.1:18444")
  set(_res_youtube "http://127.0.0.1:18211/generate_204")
  set(_res_images "http://127.0.0.1:18212/generate_204")
  set(_res_media "http://127.0.0.1:18213/generate_204")
  set(_res_general "http://127.0.0.1:18214/cdn-cgi/trace")
else()
  set(_probe1 "http://cp.cloudflare.com/generate_204")
  set(_probe2 "http://connectivitycheck.gstatic.com/generate_204")
  set(_fallback1 "1.1.1.1:443")
  set(_fallback2 "8.8.8.8:443")
  set(_res_youtube "https://www.youtube.com/generate_204")
  set(_res_images "https://i.ytimg.com/generate_204")
  set(_res_media "https://redirector.googlevideo.com/generate_204")
  set(_res_general "https://www.cloudflare.com/cdn-cgi/trace")
endif()
set(NIMBOLANE_PROBE_URL_1 "${_probe1}" CACHE STRING "First tunnel probe address (plain HTTP)")
set(NIMBOLANE_PROBE_URL_2 "${_probe2}" CACHE STRING "Second tunnel probe address (plain HTTP)")
set(NIMBOLANE_PROBE_FALLBACK_1 "${_fallback1}" CACHE STRING "First direct fallback, IPv4:port")
set(NIMBOLANE_PROBE_FALLBACK_2 "${_fallback2}" CACHE STRING "Second direct fallback, IPv4:port")
set(NIMBOLANE_RESOURCE_YOUTUBE "${_res_youtube}" CACHE STRING "Resource check: video site's main host")
set(NIMBOLANE_RESOURCE_YOUTUBE_IMAGES "${_res_images}" CACHE STRING "Resource check: video site's image host")
set(NIMBOLANE_RESOURCE_YOUTUBE_MEDIA "${_res_media}" CACHE STRING "Resource check: video site's media redirector")
set(NIMBOLANE_RESOURCE_GENERAL "${_res_general}" CACHE STRING "Resource check: general internet")
foreach(_fb NIMBOLANE_PROBE_FALLBACK_1 NIMBOLANE_PROBE_FALLBACK_2)
  if(NOT "${${_fb}}" MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+:[0-9]+$")
    message(FATAL_ERROR "${_fb} must be an IPv4 address and a port: ${${_fb}}")
  endif()
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
