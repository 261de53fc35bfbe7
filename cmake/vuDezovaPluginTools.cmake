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

# vudezova_install_plugin(<name> [DESTINATION <dir>] [COMPONENT <component>])
#
# Installs the plugin <name>.so into <dir> (default: VUDEZOVA_PLUGIN_DIR, the
# installed core's plugin directory; a relative <dir> is under the install
# prefix) the way a running core survives: written under a temporary name in
# the same directory, then renamed over the old file. A core keeps the old
# file mapped and loads the new one at its next start. Writing over a loaded
# plugin in place (cp, or an install that truncates) crashes the core.
function(vudezova_install_plugin name)
  cmake_parse_arguments(P "" "DESTINATION;COMPONENT" "" ${ARGN})
  if(NOT P_DESTINATION)
    if(NOT VUDEZOVA_PLUGIN_DIR)
      message(FATAL_ERROR "vudezova_install_plugin(${name}): no DESTINATION")
    endif()
    set(P_DESTINATION "${VUDEZOVA_PLUGIN_DIR}")
  endif()
  set(component)
  if(P_COMPONENT)
    set(component COMPONENT ${P_COMPONENT})
  endif()
  install(CODE "
    set(dir \"${P_DESTINATION}\")
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    set(dir \"\$ENV{DESTDIR}\${dir}\")
    set(file \"\${dir}/$<TARGET_FILE_NAME:${name}>\")
    set(temp \"\${dir}/.$<TARGET_FILE_NAME:${name}>.installing\")
    message(STATUS \"Installing: \${file}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    execute_process(COMMAND \"\${CMAKE_COMMAND}\" -E copy \"$<TARGET_FILE:${name}>\" \"\${temp}\"
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      file(REMOVE \"\${temp}\")
      message(FATAL_ERROR \"cannot write \${temp}\")
    endif()
    file(CHMOD \"\${temp}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(RENAME \"\${temp}\" \"\${file}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${file}\")
  " ${component})
endfunction()
