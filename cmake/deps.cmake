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

# TinyXML is compiled from a copy in the build folder with our patches applied (see the patch
# files for why); the cached source stays as fetched. The copy is made again when the source
# folder or a patch changes.
set(_tinyxml_patches ${CMAKE_CURRENT_LIST_DIR}/patches/tinyxml-digit-names.patch)
set(_tinyxml_copy ${CMAKE_BINARY_DIR}/deps/tinyxml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tinyxml_patches})
set(_tinyxml_key "${_tinyxml_dir}")
foreach(_p ${_tinyxml_patches})
  file(SHA256 ${_p} _hash)
  string(APPEND _tinyxml_key " ${_hash}")
endforeach()
set(_tinyxml_made "")
if(EXISTS ${_tinyxml_copy}/patched.stamp)
  file(READ ${_tinyxml_copy}/patched.stamp _tinyxml_made)
endif()
if(NOT _tinyxml_made STREQUAL _tinyxml_key)
  find_program(DRUBASE_PATCH patch REQUIRED)
  file(REMOVE_RECURSE ${_tinyxml_copy})
  file(MAKE_DIRECTORY ${_tinyxml_copy})
  foreach(_f tinyxml.h tinystr.h tinyxml.cpp tinystr.cpp tinyxmlerror.cpp tinyxmlparser.cpp)
    file(COPY ${_tinyxml_dir}/${_f} DESTINATION ${_tinyxml_copy})
  endforeach()
  foreach(_p ${_tinyxml_patches})
    execute_process(COMMAND ${DRUBASE_PATCH} -p1 --batch --forward --silent -i ${_p}
      WORKING_DIRECTORY ${_tinyxml_copy} RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "${_p} does not apply to ${_tinyxml_dir}: ${_out}")
    endif()
  endforeach()
  file(WRITE ${_tinyxml_copy}/patched.stamp "${_tinyxml_key}")
endif()
add_library(tinyxml STATIC
  ${_tinyxml_copy}/tinyxml.cpp ${_tinyxml_copy}/tinystr.cpp
  ${_tinyxml_copy}/tinyxmlerror.cpp ${_tinyxml_copy}/tinyxmlparser.cpp)
target_include_directories(tinyxml SYSTEM PUBLIC ${_tinyxml_copy})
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
