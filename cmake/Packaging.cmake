# The Debian package of what `cmake --install` puts in place: `cpack -G DEB` in a build
# directory gives pelvane_<version>_<arch>.deb, installable with `apt-get install ./<file>`.
set(CPACK_PACKAGE_NAME pelvane)
set(CPACK_PACKAGE_VENDOR Pelvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "Pelvane shows one check box per output of a four-output USB module and sends every\n\
change to the module at once; its status bar tells whether the module could be opened and\n\
whether the last command went through. A udev rule gives the user at the machine access\n\
to the module.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME pelvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Pelvane developers <dev@pelvane.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the system libraries behind every ELF file of the package; the
# project's own libraries sit in a private directory that it must be told about.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_FILE_NAME}/usr/${PELVANE_INSTALL_LIBDIR}")

include(CPack)
