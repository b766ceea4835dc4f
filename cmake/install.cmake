# Installation layout and the Debian package (make package).
include(GNUInstallDirs)

install(TARGETS stormtap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Manual pages go compressed, as Debian installs them.
set(MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/stormtap.1.gz)
add_custom_command(
  OUTPUT ${MAN_GZ}
  COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/stormtap.1 > ${MAN_GZ}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/stormtap.1
  COMMENT "Compressing the manual page")
add_custom_target(manpage ALL DEPENDS ${MAN_GZ})
install(FILES ${MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/stormtap.service DESTINATION lib/systemd/system)
install(FILES packaging/stormtap.service README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stormtap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "stormtap maintainers <stormtap@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live show of a web server's access log")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"live show of a web server's access log
 stormtap follows nginx/Apache access logs across truncation and rotation,
 keeps the newest connections in a bounded ring buffer and serves them as
 JSON to readers with cursors, together with a built-in page that draws each
 connection as a missile falling onto a rack server.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
