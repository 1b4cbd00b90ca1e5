# Provides GTest::gtest and GTest::gtest_main for the test suite. A cross
# build cannot use the host's GoogleTest libraries, so it compiles
# GoogleTest from the sources Debian ships (package googletest).
if(TARGET GTest::gtest)
  return()
endif()

if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()

set(PELORIN_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH "GoogleTest sources for a cross build")
if(NOT EXISTS ${PELORIN_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources at ${PELORIN_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${PELORIN_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(part gtest gtest_main)
  # Seen as system headers, like an installed GoogleTest, so that our
  # warning flags do not apply to them.
  get_target_property(dirs ${part} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${part} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
  add_library(GTest::${part} ALIAS ${part})
endforeach()
