# Install rules and Debian packages.
#
#   cmake --install build            the tool, its shipped data and documents below CMAKE_INSTALL_PREFIX
#   cd build && cpack                the Debian packages (component packages of one build):
#                                      tarnixtool         the window (needs Qt 6), desktop entry, icon,
#                                                         AppStream metainfo
#                                      tarnixtool-server  the window-less tool, the systemd unit, the
#                                                         system user and /var/lib/tarnixtool
#
# A window build makes both: the server package gets its own window-less executable (the same
# main() built without the window, linked to the same core, no Qt). A build with
# -DTARNIX_WITH_WINDOW=OFF makes the server package alone.

include(GNUInstallDirs)

set(TARNIX_APP_ID "example.tarnix.TarnixTool")
set(TARNIX_SHARE_DIR "${CMAKE_INSTALL_DATADIR}/tarnixtool")
set(TARNIX_UNIT_DIR "lib/systemd/system")  # below the prefix (/usr/lib/systemd/system)
set(TARNIX_GENERATED "${CMAKE_BINARY_DIR}/install")
file(MAKE_DIRECTORY ${TARNIX_GENERATED})

if(TARNIX_WITH_WINDOW)
  # The server package's executable: the same main() without the window.
  add_executable(tarnixtool-server src/main.cpp)
  target_link_libraries(tarnixtool-server PRIVATE tarnix_core)
  target_compile_definitions(tarnixtool-server PRIVATE TARNIX_WITH_WINDOW=0)
  # build/server/tarnixtool: installed (and stripped) under its own name.
  set_target_properties(tarnixtool-server PROPERTIES OUTPUT_NAME tarnixtool
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/server)
  set(TARNIX_COMPONENTS window server)
else()
  set(TARNIX_COMPONENTS server)
endif()

# The unit runs the installed executable: written at install time, for the prefix of that install
# (a package always installs below /usr, whatever the build's own prefix).
set(TARNIX_UNIT_SOURCE ${CMAKE_SOURCE_DIR}/contrib/systemd/tarnixtool.service)
set(TARNIX_UNIT_CODE [=[
  file(READ "@TARNIX_UNIT_SOURCE@" unit)
  if(IS_ABSOLUTE "@CMAKE_INSTALL_BINDIR@")
    set(bindir "@CMAKE_INSTALL_BINDIR@")
  else()
    set(bindir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@")
  endif()
  string(REPLACE "/usr/bin/tarnixtool" "${bindir}/tarnixtool" unit "${unit}")
  file(WRITE "@TARNIX_GENERATED@/unit-for-install/tarnixtool.service" "${unit}")
]=])
string(CONFIGURE "${TARNIX_UNIT_CODE}" TARNIX_UNIT_CODE @ONLY)

# The manual page, compressed as Debian wants it (-n: no name or time stamp, so it is reproducible).
find_program(TARNIX_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${TARNIX_GENERATED}/tarnixtool.1.gz
  COMMAND ${TARNIX_GZIP} -9nc ${CMAKE_SOURCE_DIR}/docs/tarnixtool.1 > ${TARNIX_GENERATED}/tarnixtool.1.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/tarnixtool.1 VERBATIM)
add_custom_target(tarnix_man_page ALL DEPENDS ${TARNIX_GENERATED}/tarnixtool.1.gz)

set(TARNIX_DOCS README.md docs/cli.md docs/configuration.md docs/server.md docs/sites.md docs/window.md docs/benchmarks.md
  data/README.md)

# What both packages (and a plain cmake --install) hold; DOC_DIR differs per package, since Debian
# keeps each package's documents under its own name. A further argument EXCLUDE_FROM_ALL keeps the
# files to the package (a plain install has them once, from the other component).
function(tarnix_install_shared component doc_dir)
  set(how COMPONENT ${component} ${ARGN})
  install(DIRECTORY data/ DESTINATION ${TARNIX_SHARE_DIR}/data ${how} FILES_MATCHING PATTERN "*.tsv")
  install(FILES contrib/prometheus/tarnixtool-rules.yml DESTINATION ${TARNIX_SHARE_DIR}/prometheus ${how})
  install(FILES contrib/grafana/tarnixtool-fleet.json DESTINATION ${TARNIX_SHARE_DIR}/grafana ${how})
  install(FILES contrib/alertmanager/alertmanager.yml DESTINATION ${TARNIX_SHARE_DIR}/alertmanager ${how})
  install(FILES ${TARNIX_GENERATED}/tarnixtool.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 ${how})
  foreach(doc IN LISTS TARNIX_DOCS)
    get_filename_component(name ${doc} NAME)
    if(doc STREQUAL "data/README.md")
      set(name power-tables.md)
    endif()
    install(FILES ${doc} DESTINATION ${doc_dir} RENAME ${name} ${how})
  endforeach()
  install(FILES contrib/debian/copyright DESTINATION ${doc_dir} ${how})
  install(FILES ${TARNIX_GENERATED}/changelog.gz DESTINATION ${doc_dir} ${how})
endfunction()

add_custom_command(OUTPUT ${TARNIX_GENERATED}/changelog.gz
  COMMAND ${TARNIX_GZIP} -9nc ${CMAKE_SOURCE_DIR}/contrib/debian/changelog > ${TARNIX_GENERATED}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/contrib/debian/changelog VERBATIM)
add_custom_target(tarnix_changelog ALL DEPENDS ${TARNIX_GENERATED}/changelog.gz)

if(TARNIX_WITH_WINDOW)
  install(TARGETS tarnixtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
  install(FILES contrib/desktop/${TARNIX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
    COMPONENT window)
  install(FILES contrib/desktop/${TARNIX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
    COMPONENT window)
  install(FILES contrib/desktop/tarnixtool.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    RENAME ${TARNIX_APP_ID}.svg COMPONENT window)
  tarnix_install_shared(window ${CMAKE_INSTALL_DATADIR}/doc/tarnixtool)
  install(TARGETS tarnixtool-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server EXCLUDE_FROM_ALL)
else()
  install(TARGETS tarnixtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
endif()
# The unit: a plain cmake --install of either build puts it in place; the server package ships it.
install(CODE "${TARNIX_UNIT_CODE}" COMPONENT server)
install(FILES ${TARNIX_GENERATED}/unit-for-install/tarnixtool.service DESTINATION ${TARNIX_UNIT_DIR} COMPONENT server)
# The server package's copy of the shared files. A server build's plain install takes them from a
# component no package holds, with the documents in doc/tarnixtool.
tarnix_install_shared(server ${CMAKE_INSTALL_DATADIR}/doc/tarnixtool-server EXCLUDE_FROM_ALL)
if(NOT TARNIX_WITH_WINDOW)
  tarnix_install_shared(files ${CMAKE_INSTALL_DATADIR}/doc/tarnixtool)
endif()

# --- Debian packages ---------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnixtool)
set(CPACK_PACKAGE_VENDOR "TarnixTool developers")
set(CPACK_PACKAGE_CONTACT "TarnixTool developers <tarnixtool@tarnix.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${TARNIX_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.tarnix.example/en/")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME tarnixtool)
set(CPACK_DEBIAN_WINDOW_PACKAGE_CONFLICTS tarnixtool-server)
set(CPACK_DEBIAN_WINDOW_PACKAGE_REPLACES tarnixtool-server)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "libsqlite3-0, libqt6charts6")
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "fonts-noto-cjk, qt6-translations-l10n")
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
"fleet manager for Tarnix miners (desktop window)
TarnixTool finds the Tarnix miners on a farm's network, watches them in one
table (identity, hash rates, temperatures, fans, power, pools, errors, daily
cost and earnings) and acts on many at once: firmware upgrades, pools,
passwords, permissions and remote control. It serves the fleet over HTTP as
a JSON data table and as Prometheus metrics.
.
This package holds the desktop window (Qt 6); the same program also runs
without a window (--headless) and offers command-line verbs.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tarnixtool-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONFLICTS tarnixtool)
set(CPACK_DEBIAN_SERVER_PACKAGE_REPLACES tarnixtool)
# dpkg-shlibdeps finds the libraries too; the history store's is named for the reader.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~), libsqlite3-0")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/contrib/debian/postinst ${CMAKE_SOURCE_DIR}/contrib/debian/prerm
  ${CMAKE_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
"fleet manager for Tarnix miners (service, no window)
TarnixTool finds the Tarnix miners on a farm's network, watches them and acts
on many at once. This package runs it as a system service without a window
(no Qt): the systemd unit tarnixtool.service, the system user tarnixtool and
the state folder /var/lib/tarnixtool. The service serves the fleet over HTTP
(/metrics for Prometheus, /api/v1/miners, /datatable); the scan list is
configured from the command line.")

include(CPack)
