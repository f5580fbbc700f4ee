# Third-party libraries for the target, built from Debian's source packages
# and kept in the build tree:
#   tarnwick::sodium   libsodium 1.0.18, static, --enable-minimal
#   tarnwick::minizip  minizip's unzip (unzip.c, ioapi.c), static, over zlib
#   tarnwick::zlib     zlib 1.2.13, static, without gzip support
#   tarnwick::zstd     zstd 1.5.4's decoder, static
#
# Include from the root CMakeLists.txt after project(). Everything happens at
# configure time, so the libraries exist before any build step runs and a
# parallel build needs no ordering between them and their users:
#   third_party/src          Debian sources (scripts/fetch-sources.sh)
#   third_party/sodium-build libsodium's build tree
#   third_party/sodium       libsodium installed (include/, lib/libsodium.a)
#   third_party/minizip      minizip's public headers as <minizip/unzip.h>
# A configure with everything in place only checks two stamp files.

set(TARNWICK_THIRD_PARTY_DIR ${CMAKE_BINARY_DIR}/third_party)
set(_tpSrc ${TARNWICK_THIRD_PARTY_DIR}/src)
get_filename_component(_tpFetch ${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-sources.sh ABSOLUTE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tpFetch})

if(DEFINED TARNWICK_TRIPLE)
  set(_tpHost ${TARNWICK_TRIPLE})
else()
  set(_tpHost i686-w64-mingw32)
endif()

# --- Sources ----------------------------------------------------------------
execute_process(COMMAND bash ${_tpFetch} ${_tpSrc} RESULT_VARIABLE _tpResult)
if(NOT _tpResult EQUAL 0)
  message(FATAL_ERROR "Fetching the third-party sources into ${_tpSrc} failed "
                      "(scripts/fetch-sources.sh; run scripts/bootstrap.sh for its tools)")
endif()

# --- libsodium ----------------------------------------------------------------
set(TARNWICK_SODIUM_CFLAGS "-Os -ffunction-sections -fdata-sections" CACHE STRING
    "CFLAGS for the libsodium build (its configure adds its own hardening flags)")

set(_sodiumSrc ${_tpSrc}/libsodium)
set(_sodiumBuild ${TARNWICK_THIRD_PARTY_DIR}/sodium-build)
set(_sodiumPrefix ${TARNWICK_THIRD_PARTY_DIR}/sodium)
set(_sodiumLib ${_sodiumPrefix}/lib/libsodium.a)
set(_sodiumStamp ${_sodiumPrefix}/.built)
set(_sodiumConfigure
  --host=${_tpHost} --enable-minimal --disable-shared --prefix=${_sodiumPrefix}
  CC=${CMAKE_C_COMPILER} "CFLAGS=${TARNWICK_SODIUM_CFLAGS}")

# The stamp names what was built; any change to it rebuilds.
file(READ ${_sodiumSrc}/.fetched _sodiumVersion)
string(STRIP "${_sodiumVersion}" _sodiumVersion)
set(_sodiumKey "${_sodiumVersion}\n${_sodiumConfigure}\n")

set(_sodiumNeeded TRUE)
if(EXISTS ${_sodiumStamp} AND EXISTS ${_sodiumLib})
  file(READ ${_sodiumStamp} _sodiumOldKey)
  if(_sodiumOldKey STREQUAL _sodiumKey)
    set(_sodiumNeeded FALSE)
  endif()
endif()

# Runs one step of the libsodium build in its build tree, its output in
# LOG; on failure shows the end of the log and stops.
function(_tarnwick_sodium_step log)
  execute_process(
    COMMAND ${ARGN}
    WORKING_DIRECTORY ${_sodiumBuild}
    OUTPUT_FILE ${_sodiumBuild}/${log} ERROR_FILE ${_sodiumBuild}/${log}
    RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    file(STRINGS ${_sodiumBuild}/${log} _lines)
    list(LENGTH _lines _count)
    if(_count GREATER 40)
      math(EXPR _first "${_count} - 40")
      list(SUBLIST _lines ${_first} 40 _lines)
    endif()
    list(JOIN _lines "\n" _tail)
    message(FATAL_ERROR "libsodium: '${ARGN}' failed (${_result}); end of ${_sodiumBuild}/${log}:\n${_tail}")
  endif()
endfunction()

if(_sodiumNeeded)
  message(STATUS "libsodium: building ${_sodiumVersion} for ${_tpHost} in ${_sodiumBuild}")
  string(TIMESTAMP _sodiumStart "%s")
  file(REMOVE_RECURSE ${_sodiumBuild} ${_sodiumPrefix})
  # autoreconf writes into the tree it runs in: work on a copy, and keep
  # the unpacked source as Debian ships it.
  file(COPY ${_sodiumSrc}/ DESTINATION ${_sodiumBuild})
  cmake_host_system_information(RESULT _jobs QUERY NUMBER_OF_LOGICAL_CORES)
  # Nothing from the calling environment leaks into the autotools build:
  # no make jobserver of a build that re-runs CMake, no host flags.
  set(_env ${CMAKE_COMMAND} -E env
    --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL --unset=GNUMAKEFLAGS
    --unset=CC --unset=CFLAGS --unset=CPPFLAGS --unset=LDFLAGS --unset=LIBS
    --unset=CPP --unset=CONFIG_SITE)
  _tarnwick_sodium_step(autoreconf.log ${_env} autoreconf -fi)
  _tarnwick_sodium_step(configure.log ${_env} ./configure ${_sodiumConfigure})
  _tarnwick_sodium_step(make.log ${_env} make -j${_jobs})
  _tarnwick_sodium_step(install.log ${_env} make install)
  if(NOT EXISTS ${_sodiumLib})
    message(FATAL_ERROR "libsodium: ${_sodiumLib} missing after make install")
  endif()
  file(WRITE ${_sodiumStamp} "${_sodiumKey}")
  string(TIMESTAMP _sodiumEnd "%s")
  math(EXPR _sodiumSeconds "${_sodiumEnd} - ${_sodiumStart}")
  message(STATUS "libsodium: built in ${_sodiumSeconds} s: ${_sodiumLib}")
endif()

add_library(tarnwick::sodium STATIC IMPORTED GLOBAL)
set_target_properties(tarnwick::sodium PROPERTIES
  IMPORTED_LOCATION ${_sodiumLib}
  INTERFACE_INCLUDE_DIRECTORIES ${_sodiumPrefix}/include
  # Without it sodium/export.h marks every declaration for a DLL.
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1
  # randombytes uses RtlGenRandom (SystemFunction036).
  INTERFACE_LINK_LIBRARIES advapi32)

# --- zlib -------------------------------------------------------------------------
# Built from Debian's source rather than taken from libz-mingw-w64-dev, whose
# prebuilt objects are optimised for speed, carry the gzip wrapper and keep
# 5 KiB of CRC tables in the file: here the setup's copy is compiled for
# size and with the setup's own code at link time, with no gzip support
# (every user inflates raw deflate or zlib streams) and CRC tables made at
# first use (zlib's once() is atomic under C11). Deflate stays in the
# library for the tests' archive builders; the setup's link drops it.
set(_zlibSrc ${_tpSrc}/zlib)
set(_zlibInclude ${TARNWICK_THIRD_PARTY_DIR}/zlib/include)
foreach(_header zlib.h zconf.h)
  configure_file(${_zlibSrc}/${_header} ${_zlibInclude}/${_header} COPYONLY)
endforeach()
add_library(tarnwick_zlib STATIC
  ${_zlibSrc}/adler32.c ${_zlibSrc}/compress.c ${_zlibSrc}/crc32.c ${_zlibSrc}/deflate.c ${_zlibSrc}/inffast.c
  ${_zlibSrc}/inflate.c ${_zlibSrc}/inftrees.c ${_zlibSrc}/trees.c ${_zlibSrc}/uncompr.c
  ${_zlibSrc}/zutil.c)
add_library(tarnwick::zlib ALIAS tarnwick_zlib)
target_include_directories(tarnwick_zlib SYSTEM PUBLIC ${_zlibInclude})
target_compile_definitions(tarnwick_zlib PRIVATE NO_GZIP DYNAMIC_CRC_TABLE)
target_compile_options(tarnwick_zlib PRIVATE -Os -ffunction-sections -fdata-sections)
tarnwick_lto_objects(tarnwick_zlib)
set_source_files_properties(${_zlibSrc}/inffast.c ${_zlibSrc}/crc32.c PROPERTIES COMPILE_OPTIONS -O2)

# --- minizip (unzip only) -------------------------------------------------------
set(_minizipSrc ${_tpSrc}/minizip)
set(_minizipInclude ${TARNWICK_THIRD_PARTY_DIR}/minizip/include)
foreach(_header unzip.h ioapi.h)
  configure_file(${_minizipSrc}/${_header} ${_minizipInclude}/minizip/${_header} COPYONLY)
endforeach()

add_library(tarnwick_minizip STATIC ${_minizipSrc}/unzip.c ${_minizipSrc}/ioapi.c)
add_library(tarnwick::minizip ALIAS tarnwick_minizip)
target_include_directories(tarnwick_minizip SYSTEM PUBLIC ${_minizipInclude})
# No traditional PKWARE decryption (unzip.c forces this too, so crypt.h is
# not compiled). Note: minizip then reads an encrypted entry as if it were
# not; its user must refuse entries with bit 0 of the general flag set.
target_compile_definitions(tarnwick_minizip PRIVATE NOUNCRYPT)
target_compile_options(tarnwick_minizip PRIVATE -ffunction-sections -fdata-sections)
tarnwick_lto_objects(tarnwick_minizip)
target_link_libraries(tarnwick_minizip PUBLIC tarnwick::zlib)

# --- zstd (decoder only) -----------------------------------------------------------
# The decoder of Debian's zstd sources for the patches of an update: no
# compressor, no legacy formats, no assembly (the Huffman decoder's is for
# x86-64), the smaller decoding loops, no error strings.
set(_zstdSrc ${_tpSrc}/libzstd/lib)
set(_zstdInclude ${TARNWICK_THIRD_PARTY_DIR}/zstd/include)
foreach(_header zstd.h zstd_errors.h)
  configure_file(${_zstdSrc}/${_header} ${_zstdInclude}/${_header} COPYONLY)
endforeach()
add_library(tarnwick_zstd STATIC
  ${_zstdSrc}/common/entropy_common.c
  ${_zstdSrc}/common/error_private.c
  ${_zstdSrc}/common/fse_decompress.c
  ${_zstdSrc}/common/xxhash.c
  ${_zstdSrc}/common/zstd_common.c
  ${_zstdSrc}/decompress/huf_decompress.c
  ${_zstdSrc}/decompress/zstd_ddict.c
  ${_zstdSrc}/decompress/zstd_decompress.c
  ${_zstdSrc}/decompress/zstd_decompress_block.c)
add_library(tarnwick::zstd ALIAS tarnwick_zstd)
target_include_directories(tarnwick_zstd SYSTEM PUBLIC ${_zstdInclude})
target_compile_definitions(tarnwick_zstd
  PRIVATE ZSTD_DISABLE_ASM=1 ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 ZSTD_STRIP_ERROR_STRINGS=1
          HUF_FORCE_DECOMPRESS_X1=1 ZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT=1 XXH_NAMESPACE=ZSTD_
          ZSTD_NO_INLINE=1)
target_compile_options(tarnwick_zstd PRIVATE -Os -ffunction-sections -fdata-sections)
target_compile_options(tarnwick_zstd PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables)
tarnwick_lto_objects(tarnwick_zstd)
