# The Windows flavour's own targets, included from src/CMakeLists.txt: the Win32
# os layer and the resources of the Windows executable.
file(GLOB NIMBOLANE_OS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(nimbolane_os STATIC ${NIMBOLANE_OS_SOURCES})
target_link_libraries(nimbolane_os PUBLIC nimbolane_core advapi32 shell32 ole32 uuid userenv wininet winhttp
                                          crypt32 iphlpapi ws2_32)
# The public roots the HTTP client's TLS is checked against, compiled in.
include(${CMAKE_SOURCE_DIR}/cmake/CaBundle.cmake)
target_sources(nimbolane_os PRIVATE ${NIMBOLANE_CA_BUNDLE_SOURCE})

# The executable's manifest (administrator rights, common controls 6, the
# supported-system id) as resource 1 of type RT_MANIFEST. The Windows program
# links these objects; its web-view shell is not built here (no WebView2 SDK).
add_library(nimbolane_resources OBJECT ${CMAKE_CURRENT_LIST_DIR}/nimbolane.rc)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/nimbolane.rc PROPERTIES OBJECT_DEPENDS
                            ${CMAKE_CURRENT_LIST_DIR}/nimbolane.manifest)
