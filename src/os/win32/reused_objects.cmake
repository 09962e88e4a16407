# A product build made over a finished test build's objects, for the check of
# the product installer that scripts/test-windows runs beside the test build:
# NIMBOLANE_REUSE_OBJECTS_FROM names the test build's folder. Only the sources
# whose objects the test switch changes (the build settings, the test switch
# itself: cmake/test_switch_dependents.py reads them from that build's deps
# log) are compiled here, with this build's product settings; they go into
# the executables as objects, so that their test copies in the reused
# archives are never linked in (a copy that were would be a duplicate
# definition, not a silent mix). Everything else is the test build's archive.
# Included from src/CMakeLists.txt before the core library is made; a product
# release is made by the plain windows-release preset, which compiles all.
if(NIMBOLANE_TEST_BUILD)
  message(FATAL_ERROR "NIMBOLANE_REUSE_OBJECTS_FROM is for a product build over a test build's objects")
endif()
set(NIMBOLANE_REUSED ${NIMBOLANE_REUSE_OBJECTS_FROM})
foreach(_lib core os shell_win32)
  if(NOT EXISTS ${NIMBOLANE_REUSED}/src/libnimbolane_${_lib}.a)
    message(FATAL_ERROR "NIMBOLANE_REUSE_OBJECTS_FROM: ${NIMBOLANE_REUSED} holds no finished test build (libnimbolane_${_lib}.a)")
  endif()
endforeach()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/test_switch_dependents.py ${NIMBOLANE_REUSED}
                        nimbolane_core nimbolane_shell_win32 nimbolane_os
                OUTPUT_VARIABLE _dependents RESULT_VARIABLE _rc ERROR_VARIABLE _err TIMEOUT 120)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "Could not read which objects of ${NIMBOLANE_REUSED} the test switch changes: ${_err}")
endif()
string(REPLACE "\n" ";" _dependents "${_dependents}")
set(NIMBOLANE_PRODUCT_CORE_SOURCES "")
set(NIMBOLANE_PRODUCT_SHELL_SOURCES "")
foreach(_line ${_dependents})
  string(REPLACE "\t" ";" _pair "${_line}")
  list(GET _pair 0 _target)
  list(GET _pair 1 _source)
  if(_target STREQUAL "nimbolane_core")
    list(APPEND NIMBOLANE_PRODUCT_CORE_SOURCES ${_source})
  elseif(_target STREQUAL "nimbolane_shell_win32")
    list(APPEND NIMBOLANE_PRODUCT_SHELL_SOURCES ${_source})
  else()
    message(FATAL_ERROR "${_source} of ${_target} depends on the test switch; this build cannot reuse that library")
  endif()
endforeach()
# The core library of this build: the changed sources only.
set(NIMBOLANE_CORE_SOURCES ${NIMBOLANE_PRODUCT_CORE_SOURCES})
set(NIMBOLANE_HOST_SOURCES "")
set(NIMBOLANE_CORE_OS_SOURCES "")
message(STATUS "Reusing ${NIMBOLANE_REUSED}; compiled again for the product: ${NIMBOLANE_PRODUCT_CORE_SOURCES} "
               "${NIMBOLANE_PRODUCT_SHELL_SOURCES}")
foreach(_lib core shell_win32)
  add_library(nimbolane_reused_${_lib} STATIC IMPORTED)
  set_target_properties(nimbolane_reused_${_lib} PROPERTIES IMPORTED_LOCATION
                                                           ${NIMBOLANE_REUSED}/src/libnimbolane_${_lib}.a)
endforeach()
