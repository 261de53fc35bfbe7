# Debian packages from the install components: `cpack -G DEB` in the build
# directory gives one package per component that exists here.
#
#   vudezova               runtime: the core, its plugin directory, the
#                          systemd unit, vudezova-install-plugin
#   vudezova-dev           sdk: the plugin headers, the CMake package, the
#                          pkg-config file, vudezova-inspect
#   vudezova-samples       samples: the sample plugins
#   vudezova-integrations  integrations: MQTT bridge, status page, journal
#   vudezova-media         media: the media plugins
#
# Included last from the top level, when every install rule is known.
# Dependencies on libraries come from dpkg-shlibdeps (dpkg-dev).

# The systemd unit names the installed core, so it is made when the runtime
# component is installed, for the prefix it is installed under (cpack's
# /usr, or any `cmake --install --prefix`).
install(CODE "
  set(VDZ_UNIT_DIR \"\${CMAKE_INSTALL_PREFIX}/${VDZ_SDK_RUNTIME_DIR}\")
  set(VDZ_UNIT_EXEC \"\${VDZ_UNIT_DIR}/vuDezova\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/vudezova.service.in\"
    \"${CMAKE_BINARY_DIR}/dist/vudezova.service\" @ONLY)
" COMPONENT runtime)
install(FILES ${CMAKE_BINARY_DIR}/dist/vudezova.service
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/systemd/system COMPONENT runtime)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vudezova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vuDezova, the core service of a video-recorder appliance")
set(CPACK_PACKAGE_CONTACT "vuDezova maintainers <maintainers@vudezova.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

get_cmake_property(vdz_components COMPONENTS)
list(REMOVE_ITEM vdz_components Unspecified)
set(CPACK_COMPONENTS_ALL ${vdz_components})

set(vdz_runtime_dep "vudezova (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vudezova)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "vuDezova recorder core
 The core service: loads the plugin shared objects beside it and is the
 event bus between them. Installs the systemd unit vudezova.service but
 neither enables nor starts it.")
set(CPACK_DEBIAN_SDK_PACKAGE_NAME vudezova-dev)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_SDK_DESCRIPTION "vuDezova plugin SDK
 The plugin interface header, the settings-file reader, the CMake package
 (find_package(vuDezova)), the pkg-config file vudezova-plugin and
 vudezova-inspect, which shows what the core makes of a plugin file.")
set(CPACK_DEBIAN_SAMPLES_PACKAGE_NAME vudezova-samples)
set(CPACK_DEBIAN_SAMPLES_PACKAGE_DEPENDS "${vdz_runtime_dep}")
set(CPACK_COMPONENT_SAMPLES_DESCRIPTION "vuDezova sample plugins
 A camera, a recorder, playback, a client, the console and a tracer, in the
 core's plugin directory: the core loads them at its next start.")
set(CPACK_DEBIAN_INTEGRATIONS_PACKAGE_NAME vudezova-integrations)
set(CPACK_DEBIAN_INTEGRATIONS_PACKAGE_DEPENDS "${vdz_runtime_dep}")
set(CPACK_COMPONENT_INTEGRATIONS_DESCRIPTION "vuDezova integration plugins
 The MQTT bridge, the status page and the journal plugin, in the core's
 plugin directory: the core loads them at its next start.")
set(CPACK_DEBIAN_MEDIA_PACKAGE_NAME vudezova-media)
set(CPACK_DEBIAN_MEDIA_PACKAGE_DEPENDS "${vdz_runtime_dep}")
set(CPACK_COMPONENT_MEDIA_DESCRIPTION "vuDezova media plugins
 The plugins that do the video work, on FFmpeg's libraries, in the core's
 plugin directory: the core loads them at its next start.")

# Maintainer scripts of the core's package, for the packages' prefix.
set(VDZ_UNIT_DIR "${CPACK_PACKAGING_INSTALL_PREFIX}/${VDZ_SDK_RUNTIME_DIR}")
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/dist/debian/${script}
    ${CMAKE_BINARY_DIR}/dist/debian/${script} @ONLY FILE_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/dist/debian/postinst ${CMAKE_BINARY_DIR}/dist/debian/prerm
  ${CMAKE_BINARY_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
