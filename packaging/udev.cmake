# The udev rule that lets the user at the seat open the module (generated with the module's
# ids by cmake/ModuleIds.cmake). It goes to udev's own rules
# directory when udev.pc names it, else to lib/udev/rules.d under the install prefix;
# -DPELVANE_UDEV_RULES_DIR=... chooses another.
if(NOT PELVANE_UDEV_RULES_DIR)
    pkg_get_variable(pelvane_udev_dir udev udevdir)
    if(pelvane_udev_dir)
        set(PELVANE_UDEV_RULES_DIR "${pelvane_udev_dir}/rules.d")
    else()
        set(PELVANE_UDEV_RULES_DIR "lib/udev/rules.d")
    endif()
endif()
install(FILES ${PELVANE_UDEV_RULE_FILE} DESTINATION ${PELVANE_UDEV_RULES_DIR})
