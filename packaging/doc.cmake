# The documents a Debian package carries: the manual page Pelvane(1), and for each of the two
# packages its machine-readable copyright file (the licence text taken from LICENSE) and its
# changelog, compressed as Debian wants them (gzip -9n: the best ratio, no name or time stamp).
set(pelvane_doc_dir ${CMAKE_CURRENT_BINARY_DIR}/doc)

# Where the manual page says the rule and the library are.
if(IS_ABSOLUTE "${PELVANE_UDEV_RULES_DIR}")
    set(pelvane_udev_rules_file "${PELVANE_UDEV_RULES_DIR}/70-pelvane.rules")
else()
    set(pelvane_udev_rules_file
        "${CMAKE_INSTALL_PREFIX}/${PELVANE_UDEV_RULES_DIR}/70-pelvane.rules")
endif()
set(pelvane_library_file "${CMAKE_INSTALL_FULL_LIBDIR}/libDllPelvane.so.1")
configure_file(${CMAKE_CURRENT_LIST_DIR}/Pelvane.1.in ${pelvane_doc_dir}/Pelvane.1 @ONLY)
pelvane_gzip(${pelvane_doc_dir}/Pelvane.1 ${pelvane_doc_dir}/Pelvane.1.gz)
install(FILES ${pelvane_doc_dir}/Pelvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# LICENSE is the one copy of the licence: its copyright line and its text fill the file.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE pelvane_licence)
if(NOT pelvane_licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE is not the MIT licence with one copyright line")
endif()
set(pelvane_copyright "${CMAKE_MATCH_1}")
# A field's continuation lines start with a space; an empty line is written " .".
string(REGEX REPLACE "\n\n" "\n.\n" pelvane_licence_text "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " pelvane_licence_text " ${pelvane_licence_text}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${pelvane_doc_dir}/copyright @ONLY)

pelvane_gzip(${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${pelvane_doc_dir}/changelog.gz)
add_custom_target(pelvane_docs ALL
    DEPENDS ${pelvane_doc_dir}/Pelvane.1.gz ${pelvane_doc_dir}/changelog.gz)

install(FILES ${pelvane_doc_dir}/copyright ${pelvane_doc_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pelvane)
install(FILES ${pelvane_doc_dir}/copyright ${pelvane_doc_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pelvane-dev COMPONENT development)

# lintian's view of the package, each exception with its reason.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/pelvane.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME pelvane)
