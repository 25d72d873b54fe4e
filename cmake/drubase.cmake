# DruBase.dll: every subsystem folder's sources in one object library, so that test programs can
# link the same objects (with their static registrars) that the DLL is made of.
set(DRUBASE_SUBSYSTEMS framework storage net download engine vfs update install newupdatecenter processregister)
set(_srcs)
foreach(_s ${DRUBASE_SUBSYSTEMS})
  file(GLOB_RECURSE _found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${_s}/*.cpp ${CMAKE_SOURCE_DIR}/${_s}/*.c)
  list(APPEND _srcs ${_found})
endforeach()
list(FILTER _srcs EXCLUDE REGEX "/framework/DllMain\\.cpp$")

add_library(drubase_objs OBJECT ${_srcs})
target_include_directories(drubase_objs PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_link_libraries(drubase_objs PUBLIC tinyxml minizip lzma86 zlib_static)
set(DRUBASE_SYSTEM_LIBS ws2_32 secur32 cabinet shlwapi shell32 ole32 oleaut32 user32 kernel32 advapi32)

add_library(DruBase SHARED ${CMAKE_SOURCE_DIR}/framework/DllMain.cpp ${CMAKE_SOURCE_DIR}/framework/DruBase.def)
set_target_properties(DruBase PROPERTIES PREFIX "" OUTPUT_NAME DruBase)
target_link_libraries(DruBase PRIVATE drubase_objs tinyxml minizip lzma86 zlib_static ${DRUBASE_SYSTEM_LIBS}
  ${DRUBASE_STATIC_LINK} -Wl,--kill-at)
