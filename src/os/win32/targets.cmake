# The Windows flavour's own targets, included from src/CMakeLists.txt: the Win32
# os layer and the resources of the Windows executable.
set(_os_libraries advapi32 shell32 ole32 uuid userenv wininet winhttp crypt32 iphlpapi ws2_32 rasapi32 wtsapi32)
if(NIMBOLANE_REUSE_OBJECTS_FROM)
  # Over a test build's objects (reused_objects.cmake): its archives after ours.
  target_link_libraries(nimbolane_reused_core INTERFACE nimbolane_brotli nimbolane_sodium asio advapi32)
  target_link_libraries(nimbolane_core PUBLIC nimbolane_reused_core)
  add_library(nimbolane_os STATIC IMPORTED)
  set_target_properties(nimbolane_os PROPERTIES IMPORTED_LOCATION ${NIMBOLANE_REUSED}/src/libnimbolane_os.a)
  target_link_libraries(nimbolane_os INTERFACE nimbolane_core nimbolane_reused_core ${_os_libraries})
else()
  file(GLOB NIMBOLANE_OS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  list(REMOVE_ITEM NIMBOLANE_OS_SOURCES ${NIMBOLANE_CORE_OS_SOURCES})
  add_library(nimbolane_os STATIC ${NIMBOLANE_OS_SOURCES})
  target_link_libraries(nimbolane_os PUBLIC nimbolane_core ${_os_libraries})
  # The public roots the HTTP client's TLS is checked against, compiled in.
  include(${CMAKE_SOURCE_DIR}/cmake/CaBundle.cmake)
  target_sources(nimbolane_os PRIVATE ${NIMBOLANE_CA_BUNDLE_SOURCE})
endif()

# The executable's manifest (administrator rights, common controls 6, the
# supported-system id) as resource 1 of type RT_MANIFEST; the Windows program
# and the manifest probe of the tests link these objects.
add_library(nimbolane_resources OBJECT ${CMAKE_CURRENT_LIST_DIR}/nimbolane.rc)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/nimbolane.rc PROPERTIES OBJECT_DEPENDS
                            ${CMAKE_CURRENT_LIST_DIR}/nimbolane.manifest)

# The front end, built by Vite and embedded as the asset table, as in the
# development-host build. The table's generator runs on the build machine, so
# it is compiled with the build machine's own compiler and Brotli.
set(WEB_DIR ${CMAKE_SOURCE_DIR}/web)
file(GLOB_RECURSE WEB_SOURCES CONFIGURE_DEPENDS ${WEB_DIR}/src/* ${WEB_DIR}/public/*)
list(FILTER WEB_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
set(WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
if(NIMBOLANE_TEST_BUILD)
  set(WEB_MODE automation)
else()
  set(WEB_MODE production)
endif()
add_custom_command(
  OUTPUT ${WEB_DIST}/index.html
  COMMAND npx vite build --mode ${WEB_MODE} --outDir ${WEB_DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${WEB_DIR}
  DEPENDS ${WEB_SOURCES} ${WEB_DIR}/index.html ${WEB_DIR}/vite.config.ts ${WEB_DIR}/package-lock.json
  COMMENT "Building the front end"
  VERBATIM)
find_program(NIMBOLANE_HOST_CXX NAMES c++ g++ REQUIRED)
set(NIMBOLANE_HOST_ASSETGEN ${CMAKE_BINARY_DIR}/host-tools/assetgen)
if(NIMBOLANE_REUSE_OBJECTS_FROM AND EXISTS ${NIMBOLANE_REUSE_OBJECTS_FROM}/host-tools/assetgen)
  # The generator does not depend on the test switch.
  set(NIMBOLANE_HOST_ASSETGEN ${NIMBOLANE_REUSE_OBJECTS_FROM}/host-tools/assetgen)
else()
add_custom_command(
  OUTPUT ${NIMBOLANE_HOST_ASSETGEN}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
  COMMAND ${NIMBOLANE_HOST_CXX} -std=c++20 -O2 -I${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/host/assetgen.cpp
          ${CMAKE_SOURCE_DIR}/host/assets.cpp -lbrotlienc -lbrotlidec -o ${NIMBOLANE_HOST_ASSETGEN}
  DEPENDS ${CMAKE_SOURCE_DIR}/host/assetgen.cpp ${CMAKE_SOURCE_DIR}/host/assets.cpp
          ${CMAKE_SOURCE_DIR}/host/assets.hpp
  COMMENT "Building the asset generator for the build machine"
  VERBATIM)
endif()
set(ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/assets_table.cpp)
add_custom_command(
  OUTPUT ${ASSET_TABLE}
  COMMAND ${NIMBOLANE_HOST_ASSETGEN} ${WEB_DIST} ${ASSET_TABLE} 11
  DEPENDS ${NIMBOLANE_HOST_ASSETGEN} ${WEB_DIST}/index.html
  COMMENT "Embedding the front end"
  VERBATIM)
add_library(nimbolane_assets STATIC ${ASSET_TABLE})
target_link_libraries(nimbolane_assets PUBLIC nimbolane_core)
target_compile_options(nimbolane_assets PRIVATE -Wno-overlength-strings)

# The Windows program: the Win32 shell around WebView2, a GUI-subsystem
# executable with the manifest's resources.
file(GLOB SHELL_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/win32/*.cpp)
set(_product_objects "")
set(_product_shell_objects "")
if(NIMBOLANE_REUSE_OBJECTS_FROM)
  add_library(nimbolane_shell_win32 STATIC ${NIMBOLANE_PRODUCT_SHELL_SOURCES})
  target_link_libraries(nimbolane_shell_win32 PUBLIC nimbolane_reused_shell_win32)
  # Linked as objects: the reused archives' copies of them are then never pulled in.
  set(_product_objects $<TARGET_OBJECTS:nimbolane_core>)
  set(_product_shell_objects $<TARGET_OBJECTS:nimbolane_shell_win32>)
else()
  add_library(nimbolane_shell_win32 STATIC ${SHELL_WIN32_SOURCES})
endif()
target_link_libraries(nimbolane_shell_win32 PUBLIC nimbolane_os user32 gdi32 shlwapi oleaut32 comctl32 comdlg32)
# COM interfaces have no virtual destructors: objects end through Release.
target_compile_options(nimbolane_shell_win32 PUBLIC -Wno-non-virtual-dtor)
add_executable(nimbolane ${CMAKE_SOURCE_DIR}/src/main.cpp $<TARGET_OBJECTS:nimbolane_resources> ${_product_objects}
                         ${_product_shell_objects})
target_link_libraries(nimbolane PRIVATE nimbolane_shell_win32 "$<LINK_GROUP:RESCAN,nimbolane_core,nimbolane_assets>"
                                        nimbolane_os)
target_link_options(nimbolane PRIVATE -mwindows)
set_target_properties(nimbolane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The installer's helper: the program's own ways of ending its processes,
# switching the proxy off and lifting the kill switch, for the installer and
# the uninstaller.
add_executable(nimbolane_helper ${CMAKE_SOURCE_DIR}/installer/helper/main.cpp
                                ${CMAKE_SOURCE_DIR}/installer/helper/cleanup.cpp
                                ${_product_objects})
target_link_libraries(nimbolane_helper PRIVATE "$<LINK_GROUP:RESCAN,nimbolane_core,nimbolane_os>")
if(NIMBOLANE_REUSE_OBJECTS_FROM)
  # The product objects it carries name the asset table.
  target_link_libraries(nimbolane_helper PRIVATE nimbolane_assets)
endif()
target_link_options(nimbolane_helper PRIVATE -municode)
set_target_properties(nimbolane_helper PROPERTIES OUTPUT_NAME nimbolane-helper
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The installer (NSIS). The cores and the geo data are build-time inputs: the
# published Windows builds of Xray and sing-box, geoip.dat and geosite.dat.
# The product build takes nothing else and stops when one is missing; the
# test build, which has neither core here, packages the tests' core stand-in
# under both names and the project's own small geo data.
set(NIMBOLANE_XRAY_EXE "" CACHE FILEPATH "xray.exe to package (Windows x64)")
# The program writes the sing-box configuration in the format of 1.12 (DNS
# servers with "type"), which older releases refuse; a tunnel connect with an
# older core fails naming both versions.
set(NIMBOLANE_SINGBOX_EXE "" CACHE FILEPATH "sing-box.exe to package (Windows x64, sing-box 1.12.0 or later)")
set(NIMBOLANE_GEOIP_DAT "" CACHE FILEPATH "geoip.dat to package")
set(NIMBOLANE_GEOSITE_DAT "" CACHE FILEPATH "geosite.dat (the domain list) to package")
find_program(NIMBOLANE_MAKENSIS NAMES makensis)
find_program(NIMBOLANE_STRIP NAMES ${NIMBOLANE_MINGW_TRIPLE}-strip)
include(${CMAKE_SOURCE_DIR}/cmake/Installer.cmake)
if(NOT NIMBOLANE_TEST_BUILD)
  nimbolane_require_release_inputs()
endif()
set(_xray "${NIMBOLANE_XRAY_EXE}")
set(_singbox "${NIMBOLANE_SINGBOX_EXE}")
set(_core_deps "")
if(NIMBOLANE_TEST_BUILD AND (_xray STREQUAL "" OR _singbox STREQUAL ""))
  add_executable(core_standin ${CMAKE_SOURCE_DIR}/tests/win32/standin_core/main.cpp)
  target_link_options(core_standin PRIVATE -municode)
  set_target_properties(core_standin PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures)
  set(_standin ${CMAKE_BINARY_DIR}/fixtures/core_standin.exe)
  if(_xray STREQUAL "")
    set(_xray ${_standin})
  endif()
  if(_singbox STREQUAL "")
    set(_singbox ${_standin})
  endif()
  set(_core_deps core_standin)
endif()
# The test build, given no geo data, packages the project's own small data
# set (cmake/GeoData.cmake), written by the encoder built for this machine: a
# program of the cross build would need Wine to run.
set(_geoip "${NIMBOLANE_GEOIP_DAT}")
set(_geosite "${NIMBOLANE_GEOSITE_DAT}")
if(NIMBOLANE_TEST_BUILD AND (_geoip STREQUAL "" OR _geosite STREQUAL ""))
  include(${CMAKE_SOURCE_DIR}/cmake/GeoData.cmake)
  find_program(NIMBOLANE_HOST_CXX NAMES c++ g++)
  if(NIMBOLANE_HOST_CXX)
    set(_geo_dir ${CMAKE_BINARY_DIR}/geo-data)
    set(_encoder ${CMAKE_BINARY_DIR}/geo-encoder/geodata)
    add_custom_command(
      OUTPUT ${_encoder}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/geo-encoder
      COMMAND ${NIMBOLANE_HOST_CXX} -std=c++20 -O1 -I${CMAKE_SOURCE_DIR}/tests -o ${_encoder}
              ${CMAKE_SOURCE_DIR}/tests/fixtures/geodata.cpp
      DEPENDS ${CMAKE_SOURCE_DIR}/tests/fixtures/geodata.cpp ${CMAKE_SOURCE_DIR}/tests/support/geo_data.hpp
      COMMENT "Building the geo-data encoder for this machine"
      VERBATIM)
    nimbolane_geo_data(installer_geo_data ${_geo_dir} ${_encoder} ${_encoder})
    if(_geoip STREQUAL "")
      set(_geoip ${_geo_dir}/geoip.dat)
    endif()
    if(_geosite STREQUAL "")
      set(_geosite ${_geo_dir}/geosite.dat)
    endif()
    list(APPEND _core_deps installer_geo_data)
  endif()
endif()
if(NIMBOLANE_MAKENSIS AND NOT _xray STREQUAL "" AND NOT _singbox STREQUAL "" AND NOT _geoip STREQUAL ""
   AND NOT _geosite STREQUAL "")
  set(_stage ${CMAKE_BINARY_DIR}/installer)
  set(NIMBOLANE_INSTALLER ${_stage}/nimbolane-setup.exe)
  nimbolane_installer(installer OUTPUT ${NIMBOLANE_INSTALLER} PROGRAM nimbolane HELPER nimbolane_helper
                      VERSION ${PROJECT_VERSION} XRAY ${_xray} SINGBOX ${_singbox} GEOIP ${_geoip}
                      GEOSITE ${_geosite} STAGE ${_stage} DEPENDS ${_core_deps})
  # The test build's update: the same program reporting the next version, in
  # an installer of that version, for the update's end-to-end test under Wine.
  if(NIMBOLANE_TEST_BUILD)
    set(NIMBOLANE_NEXT_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.99)
    # The configuration compiled once more with the other version; its object
    # comes before the core's, so the core's copy is never linked in.
    set(_next_config ${CMAKE_BINARY_DIR}/generated/config_next.cpp)
    file(WRITE ${_next_config}.in "#define NIMBOLANE_APP_VERSION \"${NIMBOLANE_NEXT_VERSION}\"\n#include \"host/config.cpp\"\n")
    configure_file(${_next_config}.in ${_next_config} COPYONLY)
    add_executable(nimbolane_next ${CMAKE_SOURCE_DIR}/src/main.cpp ${_next_config}
                                  $<TARGET_OBJECTS:nimbolane_resources>)
    target_link_libraries(nimbolane_next PRIVATE nimbolane_shell_win32
                                                 "$<LINK_GROUP:RESCAN,nimbolane_core,nimbolane_assets>" nimbolane_os)
    target_link_options(nimbolane_next PRIVATE -mwindows)
    set_target_properties(nimbolane_next PROPERTIES OUTPUT_NAME nimbolane RUNTIME_OUTPUT_DIRECTORY
                                                    ${CMAKE_BINARY_DIR}/next)
    set(NIMBOLANE_NEXT_INSTALLER ${_stage}/nimbolane-setup-next.exe)
    file(WRITE ${_stage}/next-version.txt ${NIMBOLANE_NEXT_VERSION})
    add_custom_command(
      OUTPUT ${NIMBOLANE_NEXT_INSTALLER}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/next
      COMMAND ${NIMBOLANE_STRIP} --strip-debug -o ${_stage}/next/nimbolane.exe $<TARGET_FILE:nimbolane_next>
      COMMAND ${NIMBOLANE_MAKENSIS} -V2 -DVERSION=${NIMBOLANE_NEXT_VERSION} -DPROGRAM=${_stage}/next/nimbolane.exe
              -DHELPER=${_stage}/nimbolane-helper.exe -DXRAY=${_xray} -DSINGBOX=${_singbox}
              -DGEOIP=${_geoip} -DGEOSITE=${_geosite} -DOUTFILE=${NIMBOLANE_NEXT_INSTALLER} ${CMAKE_SOURCE_DIR}/installer/nimbolane.nsi
      DEPENDS nimbolane_next ${NIMBOLANE_INSTALLER} ${CMAKE_SOURCE_DIR}/installer/nimbolane.nsi
      COMMENT "Building the next version's installer"
      VERBATIM)
    add_custom_target(installer_next ALL DEPENDS ${NIMBOLANE_NEXT_INSTALLER})
  endif()
else()
  message(WARNING "No installer: makensis, or the cores and geo data to package (NIMBOLANE_XRAY_EXE, "
                  "NIMBOLANE_SINGBOX_EXE, NIMBOLANE_GEOIP_DAT, NIMBOLANE_GEOSITE_DAT), missing")
endif()
