# The core's directories as static libraries, each seeing only those below
# it: os <- threads <- bus <- housekeeping <- host <- app. A library's
# sources are compiled against a tree of links to its own directory and the
# ones below (and plugin-api/), never the source root, so an include that
# runs back up does not build; tests/layout/walls_probe.cpp, compiled as a
# source of bus/ at configure time, checks that it does not.
set(VDZ_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)

# vdz_core_layer(dir SEES dir... [DEPS target...])
# The include tree of dir (its own directory and SEES) and, unless dir is
# app (whose library is vudezova_app), its static library vdz_<dir>.
function(vdz_core_layer dir)
  cmake_parse_arguments(L "" "" "SEES;DEPS" ${ARGN})
  set(root ${VDZ_LAYERS_DIR}/${dir})
  file(MAKE_DIRECTORY ${root})
  foreach(seen ${dir} ${L_SEES} plugin-api)
    if(NOT IS_SYMLINK ${root}/${seen})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${seen} ${root}/${seen} SYMBOLIC)
    endif()
  endforeach()
  set(vdz_layer_root_${dir} ${root} PARENT_SCOPE)
  if(dir STREQUAL "app")
    return()
  endif()
  add_library(vdz_${dir} STATIC)
  target_include_directories(vdz_${dir} PRIVATE ${root})
  target_compile_options(vdz_${dir} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_libraries(vdz_${dir} PUBLIC ${L_DEPS})
endfunction()

vdz_core_layer(os DEPS Threads::Threads)
# As wxBase builds, and so the layers above: 64-bit file offsets (on armhf
# too) and the thread flag.
target_compile_definitions(vdz_os PUBLIC _FILE_OFFSET_BITS=64)
target_compile_options(vdz_os PUBLIC -pthread)
vdz_core_layer(threads SEES os DEPS vdz_os)
vdz_core_layer(bus SEES threads os
  DEPS vdz_threads vdz_plugin_api vdz_wxbase ${TINYXML_LIBRARY})
target_include_directories(vdz_bus SYSTEM PUBLIC ${TINYXML_INCLUDE_DIR})
vdz_core_layer(housekeeping SEES bus threads os DEPS vdz_bus)
vdz_core_layer(host SEES housekeeping bus threads os DEPS vdz_housekeeping ${CMAKE_DL_LIBS})
vdz_core_layer(app SEES host housekeeping bus threads os)

# An include from bus/ of host/dvrcore.h must not build.
try_compile(vdz_upward_include_compiles ${CMAKE_BINARY_DIR}/walls-probe
  SOURCES ${PROJECT_SOURCE_DIR}/tests/layout/walls_probe.cpp
  COMPILE_DEFINITIONS -I${vdz_layer_root_bus}
  CXX_STANDARD 20
  OUTPUT_VARIABLE vdz_walls_probe_output)
if(vdz_upward_include_compiles)
  message(FATAL_ERROR "an include from bus/ of host/ compiled: the core's walls are down")
elseif(NOT vdz_walls_probe_output MATCHES "host/dvrcore.h(: No such file|' file not found)")
  message(FATAL_ERROR "the walls probe failed for another reason:\n${vdz_walls_probe_output}")
endif()
