# Provides the target pelorin::zmq. Natively libzmq comes from pkg-config;
# a cross build may point PELORIN_ZMQ_ROOT at a static libzmq of its own.
if(TARGET pelorin::zmq)
  return()
endif()

set(PELORIN_ZMQ_ROOT "" CACHE PATH "Prefix of a libzmq to use instead of pkg-config's")
option(PELORIN_MENDED_ZMQ
       "Linux: link in statically a libzmq built from Debian's source with the mends of scripts/patches"
       OFF)

if(PELORIN_MENDED_ZMQ AND NOT WIN32 AND NOT PELORIN_ZMQ_ROOT)
  # The recipe of the Windows DLL's libzmq, built once and cached outside
  # the tree; later configures find it at once.
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-libzmq.sh --native-static
    OUTPUT_VARIABLE mended_zmq_output OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE mended_zmq_result)
  if(NOT mended_zmq_result EQUAL 0)
    message(FATAL_ERROR "scripts/build-libzmq.sh --native-static failed (${mended_zmq_result})")
  endif()
  string(REGEX REPLACE ".*\n" "" PELORIN_ZMQ_ROOT "${mended_zmq_output}")
  message(STATUS "Linking the mended libzmq of ${PELORIN_ZMQ_ROOT}")
endif()

if(PELORIN_ZMQ_ROOT)
  # A changed recipe builds into a new prefix: what was found under the old
  # one must be looked for again, or the tree keeps the old libzmq.
  if(NOT PELORIN_ZMQ_ROOT STREQUAL PELORIN_ZMQ_FOUND_IN)
    unset(PELORIN_ZMQ_INCLUDE_DIR CACHE)
    unset(PELORIN_ZMQ_LIBRARY CACHE)
  endif()
  set(PELORIN_ZMQ_FOUND_IN "${PELORIN_ZMQ_ROOT}" CACHE INTERNAL "The prefix the libzmq files were found in")
  # The prefix is a host path: a cross toolchain must not re-root it.
  find_path(PELORIN_ZMQ_INCLUDE_DIR zmq.h PATHS ${PELORIN_ZMQ_ROOT}/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  find_library(PELORIN_ZMQ_LIBRARY NAMES zmq libzmq libzmq-mt-s-4_3_4 libzmq-v142-mt-s-4_3_4
               PATHS ${PELORIN_ZMQ_ROOT}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_library(pelorin::zmq INTERFACE IMPORTED)
  target_include_directories(pelorin::zmq INTERFACE ${PELORIN_ZMQ_INCLUDE_DIR})
  target_link_libraries(pelorin::zmq INTERFACE ${PELORIN_ZMQ_LIBRARY})
  if(WIN32)
    # A static libzmq: without ZMQ_STATIC its header declares every function
    # dllimport. Its own needs from Windows come along with it.
    target_compile_definitions(pelorin::zmq INTERFACE ZMQ_STATIC)
    target_link_libraries(pelorin::zmq INTERFACE ws2_32 iphlpapi rpcrt4)
  elseif(PELORIN_ZMQ_LIBRARY MATCHES "\\.a$")
    # A static libzmq brings its own needs (its libzmq.pc: threads, rt; the
    # C++ runtime comes with our own link). Its names stay inside our
    # shared library: the version script exports only Pelorin_ names.
    find_package(Threads REQUIRED)
    target_link_libraries(pelorin::zmq INTERFACE Threads::Threads rt)
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PELORIN_ZMQ REQUIRED IMPORTED_TARGET libzmq>=4.0)
  if(NOT WIN32)
    message(STATUS "Pelorin on the system's libzmq: what peers make a server hold is bounded "
                   "per connection only; -DPELORIN_MENDED_ZMQ=ON bounds it for the whole process")
  endif()
  add_library(pelorin::zmq ALIAS PkgConfig::PELORIN_ZMQ)
endif()
