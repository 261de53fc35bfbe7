# vudezova_add_plugin(<name> [C or C++ sources...])
#
# Builds a vuDezova plugin: a MODULE library named <name>.so (no "lib"
# prefix), compiled with hidden visibility and without unique global
# symbols (-fno-gnu-unique), so that the core's closing the library really
# unmaps it, and linked so that only the entry points (Load, Unload, Open,
# Close, Read, Write, Seek, IOCTL) are exported. Mark each entry point with
# __attribute__((visibility("default"))) (and extern "C" in C++).
#
# Used in the source tree and, installed, from find_package(vuDezova).
include_guard(GLOBAL)

set(_VUDEZOVA_PLUGIN_MAP "${CMAKE_CURRENT_LIST_DIR}/vudezova-plugin.map")

function(vudezova_add_plugin name)
  if(NOT ARGN)
    message(FATAL_ERROR "vudezova_add_plugin(${name}): no sources")
  endif()
  if(NOT TARGET Threads::Threads)
    find_package(Threads REQUIRED)
  endif()
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON
    LINK_DEPENDS "${_VUDEZOVA_PLUGIN_MAP}")
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-gnu-unique>)
  target_link_options(${name} PRIVATE "LINKER:--version-script=${_VUDEZOVA_PLUGIN_MAP}")
  target_link_libraries(${name} PRIVATE vuDezova::plugin Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
