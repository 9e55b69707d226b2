# The Debian packages of what `cmake --install` puts in place, one per install component:
# `cpack -G DEB` in a build directory gives pelvane_<version>_<arch>.deb (component runtime:
# the programs, the libraries and what the desktop and udev need) and
# pelvane-dev_<version>_<arch>.deb (component development: the header, the development link,
# the pkg-config file and the CMake package), installable with `apt-get install ./<file>`.
set(CPACK_PACKAGE_NAME pelvane)
set(CPACK_PACKAGE_VENDOR Pelvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's summary is the first line of its own description below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Pelvane developers <dev@pelvane.org>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Maintainer scripts 0755 and other control files 0644, as dpkg and lintian want them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(pelvane_debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME pelvane)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION}
Pelvane shows one check box per output of a four-output USB module and
sends every change to the module at once; its status bar tells whether the
module could be opened and whether the last command went through. A udev
rule gives the user at the machine access to the module.
.
The package also holds the library libDllPelvane.so.1, through which the
program reaches the module, for other programs to use.")
# dpkg-shlibdeps finds the system libraries behind every ELF file of the package; the project's
# own libraries are found in the package itself (paths relative to the package's root).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    usr/${CMAKE_INSTALL_LIBDIR})
# shlibs tells dpkg-shlibdeps of other packages which pelvane a program built on
# libDllPelvane.so.1 needs: this version or a later one. The ldconfig trigger refreshes the
# loader's cache; postinst and postrm reload udev's rules.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${pelvane_debian_dir}/postinst ${pelvane_debian_dir}/postrm ${pelvane_debian_dir}/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME pelvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "pelvane (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Development files for DllPelvane, the USB output module library
DllPelvane switches the four outputs of a USB output module: OpenPelvane,
SendPelvane and ClosePelvane, in C or C++.
.
This package holds the header DllPelvane.h, the development link
libDllPelvane.so, the pkg-config file dllpelvane.pc and the CMake package
DllPelvane (imported target DllPelvane::DllPelvane).")

include(CPack)
