# The plugin SDK and the installed layout.
#
#   include/vudezova/vudezova-plugin.h        the plugin interface
#   include/vudezova/vudezova-media.h         the media plugins' convention
#   include/vudezova/vudezova-settings.h      the settings-file reader plugins share
#   include/vudezova/vudezova-mutex.h         the annotated mutex for C++ plugins
#   lib/libvudezova-settings.a                the settings-file reader, compiled
#   lib/cmake/vuDezova/                       find_package(vuDezova): the target
#                                             vuDezova::plugin, vudezova_add_plugin()
#   lib/pkgconfig/vudezova-plugin.pc          pkg-config, variable plugindir
#   lib/vudezova/vuDezova                     the core (component runtime)
#   lib/vudezova/plugins/                     the plugin directory beside it;
#                                             the samples (component samples)
#
# The core finds its plugins beside its executable, so the executable and
# the plugin directory are installed together.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The header's interface version and the package's are one number.
file(STRINGS ${PROJECT_SOURCE_DIR}/plugin-api/vudezova-plugin.h vdz_iface
  REGEX "^#define VDZ_PLUGIN_INTERFACE_(MAJOR|MINOR)[ \t]")
string(REGEX REPLACE ".*MAJOR[ \t]+([0-9]+).*MINOR[ \t]+([0-9]+).*" "\\1.\\2" vdz_iface "${vdz_iface}")
if(NOT vdz_iface STREQUAL "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
  message(FATAL_ERROR "plugin-api/vudezova-plugin.h says interface ${vdz_iface}, "
    "the project ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
endif()

set(VDZ_SDK_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/vudezova)
set(VDZ_SDK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vuDezova)
set(VDZ_SDK_RUNTIME_DIR ${CMAKE_INSTALL_LIBDIR}/vudezova)
set(VDZ_SDK_PLUGIN_DIR ${VDZ_SDK_RUNTIME_DIR}/plugins)

# In the tree, plugins link the same target name as outside it.
set_target_properties(vdz_plugin_api PROPERTIES EXPORT_NAME plugin)
add_library(vuDezova::plugin ALIAS vdz_plugin_api)
include(${CMAKE_CURRENT_LIST_DIR}/vuDezovaPluginTools.cmake)

install(FILES ${PROJECT_SOURCE_DIR}/plugin-api/vudezova-plugin.h
  ${PROJECT_SOURCE_DIR}/plugin-api/vudezova-media.h
  ${PROJECT_SOURCE_DIR}/plugin-api/vudezova-settings.h
  ${PROJECT_SOURCE_DIR}/plugin-api/vudezova-mutex.h
  DESTINATION ${VDZ_SDK_INCLUDE_DIR} COMPONENT sdk)
install(TARGETS vdz_plugin_api vdz_settings EXPORT vuDezovaTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
install(EXPORT vuDezovaTargets NAMESPACE vuDezova:: DESTINATION ${VDZ_SDK_CMAKE_DIR}
  COMPONENT sdk)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vuDezovaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/sdk/vuDezovaConfig.cmake
  INSTALL_DESTINATION ${VDZ_SDK_CMAKE_DIR}
  PATH_VARS VDZ_SDK_INCLUDE_DIR VDZ_SDK_PLUGIN_DIR)
# The interface changes only with the major version.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/sdk/vuDezovaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/sdk/vuDezovaConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/sdk/vuDezovaConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/vuDezovaPluginTools.cmake
  ${CMAKE_CURRENT_LIST_DIR}/vudezova-plugin.map
  DESTINATION ${VDZ_SDK_CMAKE_DIR} COMPONENT sdk)

# pkg-config: relative to the .pc file, so that `cmake --install --prefix`
# anywhere gives a working file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "the SDK needs a relative CMAKE_INSTALL_LIBDIR")
endif()
string(REGEX REPLACE "[^/]+" ".." VDZ_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(VDZ_PC_PREFIX "\${pcfiledir}/${VDZ_PC_UP}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vudezova-plugin.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/sdk/vudezova-plugin.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sdk/vudezova-plugin.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sdk)

install(TARGETS vuDezova RUNTIME DESTINATION ${VDZ_SDK_RUNTIME_DIR} COMPONENT runtime)
install(DIRECTORY DESTINATION ${VDZ_SDK_PLUGIN_DIR} COMPONENT runtime)
# Plugins into a directory a running core has loaded them from: under a
# temporary name, then renamed over.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/install-plugin.sh
  DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vudezova-install-plugin COMPONENT runtime)
