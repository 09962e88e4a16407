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
# Product analytics: the project key (the vendor's form: "phc_" and 44
# letters and digits) and the ingestion address. The test build, and a build
# whose service is a stand-in on loopback, send events to that stand-in,
# which records them for the tests: no event leaves the machine.
set(NIMBOLANE_ANALYTICS_KEY "phc_NimbolanePlaceholderProjectKey00000000000000" CACHE STRING "Analytics project key")
if(NIMBOLANE_TEST_BUILD OR "${_service}" MATCHES "${_loopback}")
  set(_ingest "${_service}/ingest")
else()
  set(_ingest "https://eu.i.posthog.com")
endif()
if(NOT "${_service}" STREQUAL "${_NIMBOLANE_INGEST_APPLIED}")
  unset(NIMBOLANE_ANALYTICS_HOST CACHE)
  set(_NIMBOLANE_INGEST_APPLIED "${_service}" CACHE INTERNAL "Service base the ingestion address was made from")
endif()
set(NIMBOLANE_ANALYTICS_HOST "${_ingest}" CACHE STRING "Analytics ingestion address")
if(NOT "${NIMBOLANE_ANALYTICS_KEY}" MATCHES "^phc_[A-Za-z0-9]+$")
  message(FATAL_ERROR "NIMBOLANE_ANALYTICS_KEY must be \"phc_\" and 44 letters and digits: ${NIMBOLANE_ANALYTICS_KEY}")
endif()
string(LENGTH "${NIMBOLANE_ANALYTICS_KEY}" _key_length)
if(NOT _key_length EQUAL 48)
  message(FATAL_ERROR "NIMBOLANE_ANALYTICS_KEY must be 48 characters long: ${NIMBOLANE_ANALYTICS_KEY}")
endif()

# Web push: the push project's web configuration and its public key. The
# values come with the service's push project; until then these placeholders
# have the right form, so the SDK starts and its token request fails.
set(NIMBOLANE_PUSH_API_KEY "AIzaNimbolanePlaceholderKey000000000000" CACHE STRING "Push project API key")
set(NIMBOLANE_PUSH_PROJECT_ID "nimbolane-client" CACHE STRING "Push project id")
set(NIMBOLANE_PUSH_AUTH_DOMAIN "nimbolane-client.firebaseapp.com" CACHE STRING "Push project authentication domain")
set(NIMBOLANE_PUSH_STORAGE_BUCKET "nimbolane-client.firebasestorage.app" CACHE STRING "Push project storage bucket")
set(NIMBOLANE_PUSH_SENDER_ID "000000000000" CACHE STRING "Push project sender id")
set(NIMBOLANE_PUSH_APP_ID "1:000000000000:web:0000000000000000000000" CACHE STRING "Push project application id")
set(NIMBOLANE_PUSH_MEASUREMENT_ID "G-0000000000" CACHE STRING "Push project analytics measurement id")
set(NIMBOLANE_PUSH_VAPID_KEY
    "BNimbolanePlaceholderWebPushKey00000000000000000000000000000000000000000000000000000000"
    CACHE STRING "Web-push public key (application server key, base64url)")
foreach(_check "NIMBOLANE_PUSH_API_KEY;^AIza[A-Za-z0-9_-]+$;39" "NIMBOLANE_PUSH_SENDER_ID;^[0-9]+$;12"
               "NIMBOLANE_PUSH_APP_ID;^1:[0-9]+:web:[0-9a-f]+$;41" "NIMBOLANE_PUSH_MEASUREMENT_ID;^G-[A-Z0-9]+$;12"
               "NIMBOLANE_PUSH_VAPID_KEY;^[A-Za-z0-9_-]+$;87" "NIMBOLANE_PUSH_PROJECT_ID;^[a-z0-9-]+$;0")
  list(GET _check 0 _name)
  list(GET _check 1 _form)
  list(GET _check 2 _length)
  string(LENGTH "${${_name}}" _actual)
  if(NOT "${${_name}}" MATCHES "${_form}" OR (_length GREATER 0 AND NOT _actual EQUAL _length))
    message(FATAL_ERROR "${_name} is not of the push project's form: ${${_name}}")
  endif()
endforeach()
if(NOT "${NIMBOLANE_PUSH_APP_ID}" MATCHES "^1:${NIMBOLANE_PUSH_SENDER_ID}:web:")
  message(FATAL_ERROR "NIMBOLANE_PUSH_APP_ID must name the sender id ${NIMBOLANE_PUSH_SENDER_ID}: ${NIMBOLANE_PUSH_APP_ID}")
endif()
# What the front end's build reads (Vite's environment), from the settings above.
set(NIMBOLANE_WEB_BUILD_ENV
    "VITE_ANALYTICS_KEY=${NIMBOLANE_ANALYTICS_KEY}" "VITE_ANALYTICS_HOST=${NIMBOLANE_ANALYTICS_HOST}"
    "VITE_SITE_BASE=${NIMBOLANE_SITE_BASE}"
    "VITE_FIREBASE_API_KEY=${NIMBOLANE_PUSH_API_KEY}" "VITE_FIREBASE_PROJECT_ID=${NIMBOLANE_PUSH_PROJECT_ID}"
    "VITE_FIREBASE_AUTH_DOMAIN=${NIMBOLANE_PUSH_AUTH_DOMAIN}" "VITE_FIREBASE_STORAGE_BUCKET=${NIMBOLANE_PUSH_STORAGE_BUCKET}"
    "VITE_FIREBASE_MESSAGING_SENDER_ID=${NIMBOLANE_PUSH_SENDER_ID}" "VITE_FIREBASE_APP_ID=${NIMBOLANE_PUSH_APP_ID}"
    "VITE_FIREBASE_MEASUREMENT_ID=${NIMBOLANE_PUSH_MEASUREMENT_ID}" "VITE_FIREBASE_VAPID_KEY=${NIMBOLANE_PUSH_VAPID_KEY}")
# Rewritten only when a value changes, so that the front end is built again then.
string(REPLACE ";" "\n" _web_env_text "${NIMBOLANE_WEB_BUILD_ENV}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/web_build_env.txt CONTENT "${_web_env_text}\n")
if(NOT NIMBOLANE_TEST_BUILD)
  # The product talks to its service over TLS only; a plain address is a build
  # mistake. The development host may talk plain HTTP to a stand-in on
  # loopback, the Windows product never.
  foreach(_addr NIMBOLANE_UPDATE_BASE NIMBOLANE_API_BASE NIMBOLANE_SUPPORT_BASE NIMBOLANE_PAYMENT_CREATE_URL
                NIMBOLANE_SITE_BASE NIMBOLANE_GEOIP_URL NIMBOLANE_GEOSITE_URL NIMBOLANE_ANALYTICS_HOST)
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
if(NIMBOLANE_TEST_BUILD)
  # The test build trusts a key pair of its own, made once per build folder;
  # the tests sign their packages with its secret half.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(NIMBOLANE_UPDATE_TEST_KEY_DIR "${CMAKE_BINARY_DIR}/update-test-key")
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/update/testkey.py keygen
                          ${NIMBOLANE_UPDATE_TEST_KEY_DIR}
                  OUTPUT_VARIABLE _test_pubkey RESULT_VARIABLE _keygen_rc TIMEOUT 60)
  if(NOT _keygen_rc EQUAL 0)
    message(FATAL_ERROR "Could not make the test build's update key pair")
  endif()
  set(NIMBOLANE_UPDATER_PUBKEY "${_test_pubkey}")
endif()
string(LENGTH "${NIMBOLANE_UPDATER_PUBKEY}" _pubkey_length)
if(NOT _pubkey_length EQUAL 152)
  message(FATAL_ERROR "NIMBOLANE_UPDATER_PUBKEY must be the 152-character Base64 form of a minisign public key")
endif()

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
