# The Windows installer (NSIS): the program, the installer's helper, both
# cores and the geo data, as named build inputs. Used by the test build, the
# product build and the product build made over a test build's objects.
#   nimbolane_installer(TARGET OUTPUT PROGRAM HELPER VERSION XRAY SINGBOX GEOIP GEOSITE STAGE [DEPENDS ...])
function(nimbolane_installer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT;PROGRAM;HELPER;VERSION;XRAY;SINGBOX;GEOIP;GEOSITE;STAGE" "DEPENDS")
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${arg_STAGE}
    COMMAND ${NIMBOLANE_STRIP} --strip-debug -o ${arg_STAGE}/nimbolane.exe $<TARGET_FILE:${arg_PROGRAM}>
    COMMAND ${NIMBOLANE_STRIP} --strip-debug -o ${arg_STAGE}/nimbolane-helper.exe $<TARGET_FILE:${arg_HELPER}>
    COMMAND ${NIMBOLANE_MAKENSIS} -V2 -DVERSION=${arg_VERSION} -DPROGRAM=${arg_STAGE}/nimbolane.exe
            -DHELPER=${arg_STAGE}/nimbolane-helper.exe -DXRAY=${arg_XRAY} -DSINGBOX=${arg_SINGBOX}
            -DGEOIP=${arg_GEOIP} -DGEOSITE=${arg_GEOSITE}
            -DOUTFILE=${arg_OUTPUT} ${CMAKE_SOURCE_DIR}/installer/nimbolane.nsi
    DEPENDS ${arg_PROGRAM} ${arg_HELPER} ${arg_DEPENDS} ${arg_XRAY} ${arg_SINGBOX} ${arg_GEOIP} ${arg_GEOSITE}
            ${CMAKE_SOURCE_DIR}/installer/nimbolane.nsi
    COMMENT "Building the installer"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
endfunction()

# The product installer's inputs: the published Windows x64 builds of the
# cores and the geo data, never anything the build makes up. Each must be
# named and exist; otherwise configuring stops with one sentence that says
# which are missing.
function(nimbolane_require_release_inputs)
  set(_missing "")
  foreach(_input "NIMBOLANE_XRAY_EXE;xray.exe" "NIMBOLANE_SINGBOX_EXE;sing-box.exe"
                 "NIMBOLANE_GEOIP_DAT;geoip.dat" "NIMBOLANE_GEOSITE_DAT;geosite.dat")
    list(GET _input 0 _name)
    list(GET _input 1 _file)
    if("${${_name}}" STREQUAL "")
      list(APPEND _missing "${_name} (${_file}) is not set")
    elseif(NOT EXISTS "${${_name}}" OR IS_DIRECTORY "${${_name}}")
      list(APPEND _missing "${_name} (${_file}) names no file: ${${_name}}")
    endif()
  endforeach()
  if(NOT NIMBOLANE_MAKENSIS)
    list(APPEND _missing "makensis (Debian's nsis) is not installed")
  endif()
  if(_missing)
    list(JOIN _missing "; " _text)
    message(FATAL_ERROR "The product installer cannot be built: ${_text}.")
  endif()
endfunction()
