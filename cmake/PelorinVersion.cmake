# The version reaches everything from project(Pelorin VERSION ...) in the
# top CMakeLists.txt: the header's PELORIN_VERSION macros, the pkg-config
# file, the CMake package, the Windows files' version resources and the
# release archive's name (scripts/release.sh reads the configured header).
#
# A project of its own that builds the library's sources (tests/fuzz) has
# no such version: it reads the top CMakeLists.txt's project() line.
if(PROJECT_NAME STREQUAL "Pelorin")
  set(PELORIN_VERSION ${PROJECT_VERSION})
else()
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt pelorin_project_line
       REGEX "^project\\(Pelorin VERSION ")
  string(REGEX REPLACE "^project\\(Pelorin VERSION ([0-9]+\\.[0-9]+\\.[0-9]+).*" "\\1"
         PELORIN_VERSION "${pelorin_project_line}")
endif()
string(REPLACE "." ";" pelorin_version_parts ${PELORIN_VERSION})
list(GET pelorin_version_parts 0 PELORIN_VERSION_MAJOR)
list(GET pelorin_version_parts 1 PELORIN_VERSION_MINOR)
list(GET pelorin_version_parts 2 PELORIN_VERSION_PATCH)
set(PELORIN_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(PELORIN_COPYRIGHT "Copyright (c) 2026 The Pelorin authors. MIT License.")

# The folder holding the configured pelorin_version.h, beside which
# Pelorin.h expects it.
set(PELORIN_VERSION_INCLUDE_DIR ${CMAKE_BINARY_DIR}/pelorin_version)
configure_file(${CMAKE_CURRENT_LIST_DIR}/../library/pelorin_version.h.in
               ${PELORIN_VERSION_INCLUDE_DIR}/pelorin_version.h @ONLY)

# pelorin_version_resource(TARGET DESCRIPTION): a VERSIONINFO resource in
# TARGET's Windows file; nothing elsewhere.
function(pelorin_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(PELORIN_RC_FILE_TYPE VFT_DLL)
    set(PELORIN_RC_FILE_NAME ${target}.dll)
  else()
    set(PELORIN_RC_FILE_TYPE VFT_APP)
    set(PELORIN_RC_FILE_NAME ${target}.exe)
  endif()
  set(PELORIN_RC_NAME ${target})
  set(PELORIN_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PELORIN_CMAKE_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
