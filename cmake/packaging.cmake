# Debian packages from the install components: `cpack -G DEB` in the build
# directory gives one package per component that exists here, and a
# -dbgsym package of each one's debug symbols.
#
#   vudezova               runtime: the core, its plugin directory, the
#                          systemd unit, vudezova-install-plugin
#   vudezova-dev           sdk: the plugin headers, the CMake package, the
#                          pkg-config file, vudezova-inspect
#   vudezova-samples       samples: the sample plugins
#   vudezova-integrations  integrations: MQTT bridge, status page, journal
#   vudezova-media         media: the media plugins
#
# Where the packages put things: the executable and the plugins under
# /usr/lib/vudezova, read-only; each plugin package's settings files in
# /etc/vudezova as conffiles; the core's state and the recordings in
# /var/lib/vudezova (the unit's StateDirectory). Included last from the top
# level, when every install rule is known. Dependencies on libraries come
# from dpkg-shlibdeps (dpkg-dev).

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

# Manual pages and each package's changelog, compressed as Debian wants
# them (gzip -9n: no name, no time stamp, the same bytes each build).
set(vdz_dist ${CMAKE_BINARY_DIR}/dist)
file(MAKE_DIRECTORY ${vdz_dist}/man ${vdz_dist}/doc)
function(vdz_gzip source target)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${target} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source}: ${failed}")
  endif()
endfunction()
foreach(page vuDezova.8 vudezova-install-plugin.1 vudezova-inspect.1)
  vdz_gzip(${PROJECT_SOURCE_DIR}/dist/man/${page} ${vdz_dist}/man/${page}.gz)
endforeach()
install(FILES ${vdz_dist}/man/vuDezova.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  COMPONENT runtime)
install(FILES ${vdz_dist}/man/vudezova-install-plugin.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${vdz_dist}/man/vudezova-inspect.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT sdk)
set(VDZ_VERSION ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/dist/debian/changelog ${vdz_dist}/doc/changelog @ONLY)
vdz_gzip(${vdz_dist}/doc/changelog ${vdz_dist}/doc/changelog.gz)

# Settings files, as conffiles of the plugin package that reads them. Under
# the packages' /usr they go to /etc/vudezova, where the unit's
# ConfigurationDirectory points every plugin; under any other prefix to
# <prefix>/etc/vudezova (copy them to /etc/vudezova for the unit). The
# private ones hold passwords: the package's postinst makes them 0640 and
# the group vudezova's by a dpkg-statoverride, which upgrades keep (they
# are unpacked as the package ships them, comments only, 0644).
function(vdz_install_settings component)
  cmake_parse_arguments(S "" "" "PUBLIC;PRIVATE" ${ARGN})
  list(TRANSFORM S_PUBLIC PREPEND ${PROJECT_SOURCE_DIR}/dist/etc/ OUTPUT_VARIABLE public)
  list(TRANSFORM S_PRIVATE PREPEND ${PROJECT_SOURCE_DIR}/dist/etc/ OUTPUT_VARIABLE private)
  install(CODE "
    set(etc \"\${CMAKE_INSTALL_PREFIX}/etc/vudezova\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(etc /etc/vudezova)
    endif()
    file(INSTALL ${public} ${private} DESTINATION \"\${etc}\"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  " COMPONENT ${component})
  string(TOUPPER ${component} upper)
  set(conffiles "")
  foreach(f ${S_PUBLIC} ${S_PRIVATE})
    string(APPEND conffiles "/etc/vudezova/${f}\n")
  endforeach()
  file(WRITE ${vdz_dist}/debian/${component}/conffiles "${conffiles}")
  set(extra ${vdz_dist}/debian/${component}/conffiles)
  if(S_PRIVATE)
    list(JOIN S_PRIVATE " " VDZ_PRIVATE_CONFS)
    foreach(script postinst postrm)
      configure_file(${PROJECT_SOURCE_DIR}/dist/debian/plugin-${script}
        ${vdz_dist}/debian/${component}/${script} @ONLY FILE_PERMISSIONS OWNER_READ
        OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      list(APPEND extra ${vdz_dist}/debian/${component}/${script})
    endforeach()
  endif()
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${extra} PARENT_SCOPE)
endfunction()
set(vdz_public "")
set(vdz_private "")
if(TARGET journal)
  list(APPEND vdz_public journal.conf)
endif()
if(TARGET mqtt-bridge)
  list(APPEND vdz_private mqtt-bridge.conf)
endif()
if(TARGET status-page)
  list(APPEND vdz_private status-page.conf)
endif()
vdz_install_settings(integrations PUBLIC ${vdz_public} PRIVATE ${vdz_private})
if(TARGET media-source)
  vdz_install_settings(media PUBLIC media-recorder.conf media-playback.conf media-export.conf
    PRIVATE media-source.conf)
endif()

# pkg-config looks in the multiarch directory, for cross builds too: the
# packages' .pc goes there (three levels below the prefix) instead of
# lib/pkgconfig, which a hand-made install keeps.
if(CMAKE_LIBRARY_ARCHITECTURE)
  string(REGEX REPLACE "[^/]+" ".." vdz_up "${CMAKE_INSTALL_LIBDIR}/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig")
  set(VDZ_PC_PREFIX "\${pcfiledir}/${vdz_up}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vudezova-plugin.pc.in
    ${vdz_dist}/multiarch/vudezova-plugin.pc @ONLY)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(pc \"\$ENV{DESTDIR}/usr/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
      file(REMOVE \"\${pc}/vudezova-plugin.pc\")
      file(REMOVE \"\${pc}\")
      file(INSTALL ${vdz_dist}/multiarch/vudezova-plugin.pc
        DESTINATION /usr/${CMAKE_INSTALL_LIBDIR}/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig)
    endif()
  " COMPONENT sdk)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vudezova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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

# Every package's copyright file and changelog.
set(vdz_package_runtime vudezova)
set(vdz_package_sdk vudezova-dev)
set(vdz_package_samples vudezova-samples)
set(vdz_package_integrations vudezova-integrations)
set(vdz_package_media vudezova-media)
foreach(component ${vdz_components})
  install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/copyright ${vdz_dist}/doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vdz_package_${component}}
    COMPONENT ${component})
endforeach()
# Stripped binaries; their symbols in a -dbgsym package each, mended after
# cpack has made it.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/dist/debian/dbgsym.cmake)

set(vdz_runtime_dep "vudezova (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vudezova)
# postinst makes the service's user.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS adduser)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "core service of a video-recorder appliance
vuDezova loads the plugin shared objects in /usr/lib/vudezova/plugins and
is the event bus between them. The package installs the systemd unit
vudezova.service, which runs it as the system user vudezova with its state
and recordings in /var/lib/vudezova and the plugins' settings in
/etc/vudezova, but neither enables nor starts it.")
set(CPACK_DEBIAN_SDK_PACKAGE_NAME vudezova-dev)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_SDK_DESCRIPTION "plugin SDK of the vuDezova recorder core
The plugin interface header, the settings-file reader, the CMake package
(find_package(vuDezova)), the pkg-config file vudezova-plugin and
vudezova-inspect, which shows what the core makes of a plugin file.")
set(CPACK_DEBIAN_SAMPLES_PACKAGE_NAME vudezova-samples)
set(CPACK_DEBIAN_SAMPLES_PACKAGE_DEPENDS "${vdz_runtime_dep}")
set(CPACK_COMPONENT_SAMPLES_DESCRIPTION "sample plugins for the vuDezova recorder core
A camera, a recorder, playback, a client, the console and a tracer, in the
core's plugin directory: the core loads them at its next start.")
set(CPACK_DEBIAN_INTEGRATIONS_PACKAGE_NAME vudezova-integrations)
set(CPACK_DEBIAN_INTEGRATIONS_PACKAGE_DEPENDS "${vdz_runtime_dep}")
set(CPACK_COMPONENT_INTEGRATIONS_DESCRIPTION "MQTT, status page and journal plugins for vuDezova
The MQTT bridge (with Home Assistant discovery), the status page (with
Prometheus metrics) and the journal plugin (which also pings systemd's
watchdog), in the core's plugin directory: the core loads them at its next
start. Their settings files are in /etc/vudezova.")
set(CPACK_DEBIAN_MEDIA_PACKAGE_NAME vudezova-media)
set(CPACK_DEBIAN_MEDIA_PACKAGE_DEPENDS "${vdz_runtime_dep}")
set(CPACK_COMPONENT_MEDIA_DESCRIPTION "video plugins for vuDezova: cameras, recording, playback
The plugins that do the video work, on FFmpeg's libraries, in the core's
plugin directory: the core loads them at its next start. Their settings
files are in /etc/vudezova, the recordings in /var/lib/vudezova/recordings.")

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
