# The conformance data the suites and benchmarks read: tests/conformance holds
# it as one archive per source (see its README), unpacked here into the build
# directory. An archive is unpacked again only when its bytes change (a stamp
# beside the tree holds the archive's SHA-256), so a reconfigure costs a hash.
#
# TESSARIL_CONFORMANCE_DIR may point elsewhere (a fuller copy of the same
# layout); the archives are then left alone.

set(TESSARIL_CONFORMANCE_ARCHIVES ethereum-tests kzg evm-benchmarks)
set(TESSARIL_CONFORMANCE_UNPACKED "${CMAKE_BINARY_DIR}/conformance")

# Build trees configured before the project carried its own copy hold the old
# default, a directory outside the project: move them onto the copy.
if(DEFINED CACHE{TESSARIL_CONFORMANCE_DIR} AND
   "$CACHE{TESSARIL_CONFORMANCE_DIR}" STREQUAL "${CMAKE_SOURCE_DIR}/../shared/conformance")
  unset(TESSARIL_CONFORMANCE_DIR CACHE)
endif()
set(TESSARIL_CONFORMANCE_DIR "${TESSARIL_CONFORMANCE_UNPACKED}"
    CACHE PATH "Conformance fixtures (ethereum-tests, kzg, evm-benchmarks), read-only; by default the project's own copy unpacked into the build directory")

if(TESSARIL_CONFORMANCE_DIR STREQUAL TESSARIL_CONFORMANCE_UNPACKED AND (TESSARIL_BUILD_TESTS OR TESSARIL_BUILD_BENCH))
  foreach(name IN LISTS TESSARIL_CONFORMANCE_ARCHIVES)
    set(archive "${CMAKE_SOURCE_DIR}/tests/conformance/${name}.tar.xz")
    set(stamp "${TESSARIL_CONFORMANCE_UNPACKED}/${name}.sha256")
    if(NOT EXISTS "${archive}")
      message(FATAL_ERROR "conformance archive missing: tests/conformance/${name}.tar.xz")
    endif()
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${archive}")
    file(SHA256 "${archive}" digest)
    set(unpacked "")
    if(EXISTS "${stamp}")
      file(READ "${stamp}" unpacked)
      string(STRIP "${unpacked}" unpacked)
    endif()
    if(NOT unpacked STREQUAL digest OR NOT IS_DIRECTORY "${TESSARIL_CONFORMANCE_UNPACKED}/${name}")
      message(STATUS "Unpacking tests/conformance/${name}.tar.xz")
      file(REMOVE_RECURSE "${TESSARIL_CONFORMANCE_UNPACKED}/${name}" "${stamp}")
      file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${TESSARIL_CONFORMANCE_UNPACKED}")
      if(NOT IS_DIRECTORY "${TESSARIL_CONFORMANCE_UNPACKED}/${name}")
        message(FATAL_ERROR "tests/conformance/${name}.tar.xz holds no ${name}/ folder")
      endif()
      file(WRITE "${stamp}" "${digest}\n")
    endif()
  endforeach()
endif()

# Tests print fixture paths relative to the project, whatever the checkout;
# a folder outside the project is printed as it was given.
file(RELATIVE_PATH TESSARIL_CONFORMANCE_SHOWN "${CMAKE_SOURCE_DIR}" "${TESSARIL_CONFORMANCE_DIR}")
if(TESSARIL_CONFORMANCE_SHOWN MATCHES "^\\.\\./")
  set(TESSARIL_CONFORMANCE_SHOWN "${TESSARIL_CONFORMANCE_DIR}")
elseif(TESSARIL_CONFORMANCE_SHOWN STREQUAL "")
  set(TESSARIL_CONFORMANCE_SHOWN ".")
endif()
