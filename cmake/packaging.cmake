# The Debian package: `cmake --preset package && cmake --build --preset package` gives
# build/package/quorvex-printing-service_<version>_<arch>.deb.
# Layout: the program in /usr/lib/quorvex-printing-service, the unit in /lib/systemd/system
# (Debian 12's place for packaged units), settings in /etc/quorvex-printing-service, linked as
# agent.env beside the program; the queue, and relative paths, in /var/lib/quorvex-printing-service
# (QVX_DATA_DIR, set by the package preset).

set(QVX_PKG_NAME quorvex-printing-service)
set(QVX_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS quorvex_printing_service RUNTIME DESTINATION usr/lib/${QVX_PKG_NAME})
install(FILES ${QVX_PKG_DIR}/linux/${QVX_PKG_NAME}.service DESTINATION lib/systemd/system)
install(FILES ${QVX_PKG_DIR}/linux/agent.env DESTINATION etc/${QVX_PKG_NAME})
# The agent reads agent.env beside its executable: the link makes that the conffile in /etc,
# which the agent then reads itself, whoever starts it.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/debian)
file(CREATE_LINK /etc/${QVX_PKG_NAME}/agent.env ${CMAKE_BINARY_DIR}/debian/agent.env SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/debian/agent.env DESTINATION usr/lib/${QVX_PKG_NAME})
install(FILES ${QVX_PKG_DIR}/debian/copyright ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION usr/share/doc/${QVX_PKG_NAME})

# Debian wants the changelog compressed, reproducibly (no name or time stamp in the header).
configure_file(${QVX_PKG_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nfk ${CMAKE_BINARY_DIR}/debian/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog)
add_custom_target(qvx_debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION usr/share/doc/${QVX_PKG_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QVX_PKG_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvex)
set(CPACK_PACKAGE_CONTACT "Quorvex <support@quorvex.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local print agent for ESC/POS receipt printers")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Serves a small HTTP API on the local machine to a point-of-sale web\n"
    "front-end and to local programs, compiles print requests into ESC/POS,\n"
    "keeps them in a persistent queue and prints them to network printers, to\n"
    "CUPS printers or, in stub mode, to files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# Not only the daemon: the usb and socket backends and lpadmin, to add a receipt printer as a
# raw queue (README), come with the whole of CUPS.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QVX_PKG_DIR}/debian/postinst ${QVX_PKG_DIR}/debian/prerm ${QVX_PKG_DIR}/debian/postrm
    ${QVX_PKG_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
