# The four outside libraries, built from Debian's source packages in the cache folder.
if(DEFINED ENV{DRUBASE_CACHE})
  set(_cache_default "$ENV{DRUBASE_CACHE}")
else()
  set(_cache_default "${CMAKE_SOURCE_DIR}/../.drubase-cache")
endif()
set(DRUBASE_CACHE "${_cache_default}" CACHE PATH "folder of fetched source packages")
file(GLOB _tinyxml_dir "${DRUBASE_CACHE}/src/tinyxml-*")
file(GLOB _zlib_dir "${DRUBASE_CACHE}/src/zlib-*")
file(GLOB _lzma_dir "${DRUBASE_CACHE}/src/lzma-*")
foreach(_d tinyxml zlib lzma)
  if(NOT _${_d}_dir)
    message(FATAL_ERROR "source package ${_d} missing in ${DRUBASE_CACHE}: run scripts/setup.sh")
  endif()
endforeach()

# zlib from its source package with the flags Debian's own i386 build gives it (debian/rules:
# -O3, and UNALIGNED_OK on x86): the prebuilt MinGW libz.a compares matches byte by byte and
# deflates about a tenth slower. Same sources, so the same compressed bytes.
add_library(zlib_static STATIC
  ${_zlib_dir}/adler32.c ${_zlib_dir}/compress.c ${_zlib_dir}/crc32.c ${_zlib_dir}/deflate.c
  ${_zlib_dir}/infback.c ${_zlib_dir}/inffast.c ${_zlib_dir}/inflate.c ${_zlib_dir}/inftrees.c
  ${_zlib_dir}/trees.c ${_zlib_dir}/uncompr.c ${_zlib_dir}/zutil.c)
target_include_directories(zlib_static SYSTEM PUBLIC ${_zlib_dir})
target_compile_definitions(zlib_static PRIVATE UNALIGNED_OK _REENTRANT)
target_compile_options(zlib_static PRIVATE -O3 -w)

add_library(tinyxml STATIC
  ${_tinyxml_dir}/tinyxml.cpp ${_tinyxml_dir}/tinystr.cpp
  ${_tinyxml_dir}/tinyxmlerror.cpp ${_tinyxml_dir}/tinyxmlparser.cpp)
target_include_directories(tinyxml SYSTEM PUBLIC ${_tinyxml_dir})
target_compile_definitions(tinyxml PUBLIC TIXML_USE_STL)
target_compile_options(tinyxml PRIVATE -w)

set(_minizip ${_zlib_dir}/contrib/minizip)
add_library(minizip STATIC ${_minizip}/unzip.c ${_minizip}/ioapi.c)
target_include_directories(minizip SYSTEM PUBLIC ${_minizip})
target_compile_definitions(minizip PRIVATE NOCRYPT NOUNCRYPT)
target_compile_options(minizip PRIVATE -w)
target_link_libraries(minizip PUBLIC zlib_static)

set(_lzc ${_lzma_dir}/C)
add_library(lzma86 STATIC
  ${_lzc}/LzmaEnc.c ${_lzc}/LzmaDec.c ${_lzc}/LzFind.c ${_lzc}/Alloc.c ${_lzc}/Bra86.c
  ${_lzc}/Lzma86Enc.c ${_lzc}/Lzma86Dec.c)
target_include_directories(lzma86 SYSTEM PUBLIC ${_lzc})
target_compile_definitions(lzma86 PRIVATE _7ZIP_ST)
target_compile_options(lzma86 PRIVATE -w)
