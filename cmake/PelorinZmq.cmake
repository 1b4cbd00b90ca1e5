# Provides the target pelorin::zmq. Natively libzmq comes from pkg-config;
# a cross build may point PELORIN_ZMQ_ROOT at a static libzmq of its own.
if(TARGET pelorin::zmq)
  return()
endif()

set(PELORIN_ZMQ_ROOT "" CACHE PATH "Prefix of a libzmq to use instead of pkg-config's")

if(PELORIN_ZMQ_ROOT)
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
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PELORIN_ZMQ REQUIRED IMPORTED_TARGET libzmq>=4.0)
  add_library(pelorin::zmq ALIAS PkgConfig::PELORIN_ZMQ)
endif()
