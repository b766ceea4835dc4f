# Installation layout and the Debian package (make package).
#
# `cmake --install` puts the program, its manual page, the systemd unit and
# the documentation under the prefix. The package adds what Debian asks of every package
# (copyright, changelog.Debian.gz, maintainer scripts, lintian overrides);
# those files belong to the "debian" component, which a plain install skips.
include(GNUInstallDirs)

set(DEB_SRC ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian)

install(TARGETS stormtap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Manual pages and the changelog go compressed, as Debian installs them.
set(MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/stormtap.1.gz)
set(CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${MAN_GZ}
  COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/stormtap.1 > ${MAN_GZ}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/stormtap.1
  COMMENT "Compressing the manual page")
add_custom_command(
  OUTPUT ${CHANGELOG_GZ}
  COMMAND gzip -9n -c ${DEB_SRC}/changelog > ${CHANGELOG_GZ}
  DEPENDS ${DEB_SRC}/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(manpage ALL DEPENDS ${MAN_GZ} ${CHANGELOG_GZ})
install(FILES ${MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The unit runs the program where it is installed: it is made from its
# template when installing, since the prefix may be given only then
# (`cmake --install build --prefix /usr/local`; the package's is /usr).
set(UNIT_IN ${CMAKE_CURRENT_SOURCE_DIR}/packaging/stormtap.service.in)
set(UNIT ${CMAKE_CURRENT_BINARY_DIR}/stormtap.service)
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(CMAKE_INSTALL_FULL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  else()
    set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  endif()
  configure_file(\"${UNIT_IN}\" \"${UNIT}\" @ONLY)
")
install(FILES ${UNIT} DESTINATION lib/systemd/system)
# README with the files it links to, at the same places beside it.
install(FILES ${UNIT} README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/architecture.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES docs/img/page-default.png docs/img/page-wall.png docs/img/page-everyone.png
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs/img)

install(FILES ${DEB_SRC}/copyright ${CHANGELOG_GZ}
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${DEB_SRC}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME stormtap
  COMPONENT debian EXCLUDE_FROM_ALL)

# One package from both components.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_CURRENT_BINARY_DIR};stormtap;Unspecified;/"
  "${CMAKE_CURRENT_BINARY_DIR};stormtap;debian;/")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stormtap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision: raise it (and add a changelog entry) when only the
# packaging changes.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "stormtap maintainers <maintainers@stormtap.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live show of a web server's access log")
# Plain lines; CPack indents them and turns empty lines into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"stormtap follows nginx or Apache access logs (common and combined format)
across truncation and rotation, keeps the newest connections in a bounded
ring buffer in memory and serves them over HTTP as JSON to readers that
keep a cursor.

A built-in web page draws every connection as a missile falling from a
world map onto a rack server, coloured by its status class. The program's
messages and the page are in Spanish.

The package runs stormtap as a systemd service that follows
/var/log/nginx/access.log and listens on 127.0.0.1, port 8080.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${DEB_SRC}/postinst ${DEB_SRC}/prerm ${DEB_SRC}/postrm)
# Maintainer scripts 0755, every other control file 0644.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
