# The manual page Pelvane(1), compressed as Debian wants it (gzip -9n: the best ratio, no name
# or time stamp). The copyright file and the changelog are debian/'s.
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
add_custom_target(pelvane_docs ALL DEPENDS ${pelvane_doc_dir}/Pelvane.1.gz)
