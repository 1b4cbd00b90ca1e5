# Provides the target pelorin::zmq. By default it is the libzmq that the
# Windows DLLs carry: Debian's 4.3.4 source with the mends of
# third_party/libzmq/patches, built static by third_party/libzmq/build-libzmq.sh and linked in.
# A cross build points PELORIN_ZMQ_ROOT at such a libzmq of its own;
# PELORIN_SYSTEM_ZMQ links the system's libzmq through pkg-config instead.
if(TARGET pelorin::zmq)
  return()
endif()

set(PELORIN_ZMQ_ROOT "" CACHE PATH "Prefix of a mended libzmq to use instead of building one")
option(PELORIN_SYSTEM_ZMQ
       "Link the system's libzmq (pkg-config) instead of the mended one: a peer can then end the process"
       OFF)

if(NOT PELORIN_SYSTEM_ZMQ AND NOT WIN32 AND NOT PELORIN_ZMQ_ROOT)
  # Built once and cached outside the tree (~/.cache/pelorin, or
  # PELORIN_CACHE); later configures find it at once.
  set(mended_zmq_log ${CMAKE_BINARY_DIR}/pelorin-libzmq.log)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/third_party/libzmq/build-libzmq.sh --native-static
    OUTPUT_VARIABLE mended_zmq_output OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_FILE ${mended_zmq_log}
    RESULT_VARIABLE mended_zmq_result)
  if(NOT mended_zmq_result EQUAL 0)
    message(FATAL_ERROR
      "Pelorin links the libzmq of its Windows DLLs, built from Debian's zeromq3 "
      "source package with the mends of third_party/libzmq/patches, and could not build it "
      "(what it printed: ${mended_zmq_log}). It fetches that source through apt "
      "the first time. On a machine that can reach Debian's archive, run\n"
      "  bash third_party/libzmq/build-libzmq.sh --native-static\n"
      "once: the result is cached in ~/.cache/pelorin (PELORIN_CACHE moves it) and "
      "configures find it there, offline too. Or configure with "
      "-DPELORIN_SYSTEM_ZMQ=ON to link the system's libzmq, without the mends "
      "(see docs/packaging.md, \"Using an installed Pelorin\").")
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
    unset(PELORIN_SODIUM_LIBRARY CACHE)
  endif()
  set(PELORIN_ZMQ_FOUND_IN "${PELORIN_ZMQ_ROOT}" CACHE INTERNAL "The prefix the libzmq files were found in")
  # The prefix is a host path: a cross toolchain must not re-root it.
  find_path(PELORIN_ZMQ_INCLUDE_DIR zmq.h PATHS ${PELORIN_ZMQ_ROOT}/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  find_library(PELORIN_ZMQ_LIBRARY NAMES zmq libzmq libzmq-mt-s-4_3_4 libzmq-v142-mt-s-4_3_4
               PATHS ${PELORIN_ZMQ_ROOT}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  # libzmq's CURVE runs on the static libsodium that build-libzmq.sh puts
  # beside it.
  find_library(PELORIN_SODIUM_LIBRARY NAMES libsodium.a PATHS ${PELORIN_ZMQ_ROOT}/lib
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_library(pelorin::zmq INTERFACE IMPORTED)
  target_include_directories(pelorin::zmq INTERFACE ${PELORIN_ZMQ_INCLUDE_DIR})
  target_link_libraries(pelorin::zmq INTERFACE ${PELORIN_ZMQ_LIBRARY} ${PELORIN_SODIUM_LIBRARY})
  # The bounds on what peers send are draft options of the mended libzmq.
  target_compile_definitions(pelorin::zmq INTERFACE ZMQ_BUILD_DRAFT_API)
  if(WIN32)
    # A static libzmq: without ZMQ_STATIC its header declares every function
    # dllimport. Its own needs from Windows come along with it.
    target_compile_definitions(pelorin::zmq INTERFACE ZMQ_STATIC)
    # advapi32: libsodium's random source (RtlGenRandom).
    target_link_libraries(pelorin::zmq INTERFACE ws2_32 iphlpapi rpcrt4 advapi32)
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
  message(WARNING
    "Pelorin on the system's libzmq (PELORIN_SYSTEM_ZMQ): a peer that names itself "
    "with the routing id a server gives its next anonymous peer ends the process, "
    "and what peers make a server hold is bounded per connection only. Build without "
    "it for a server or a client that untrusted peers can reach.")
  add_library(pelorin::zmq ALIAS PkgConfig::PELORIN_ZMQ)
endif()
