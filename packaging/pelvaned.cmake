# The module service's place in the system: its systemd socket and service units, its user and
# group (sysusers.d) and the udev rule that gives it the module and starts its socket. The units
# go to systemd's unit directory as systemd.pc names it, else to lib/systemd/system under the
# install prefix; the user to its sysusers.d directory likewise; the rule beside the plain one.
# -DPELVANE_SYSTEMD_UNIT_DIR=... and -DPELVANE_SYSUSERS_DIR=... choose others.
set(PELVANE_LIBEXECDIR "lib/pelvane" CACHE STRING
    "Where pelvaned is installed, under the install prefix")
cmake_path(ABSOLUTE_PATH PELVANE_LIBEXECDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
           NORMALIZE OUTPUT_VARIABLE pelvane_libexec_dir)
set(PELVANED_PATH "${pelvane_libexec_dir}/pelvaned")

# pelvane_systemd_dir(OPTION VARIABLE FALLBACK): OPTION as given, else systemd.pc's VARIABLE,
# else FALLBACK under the install prefix.
function(pelvane_systemd_dir option variable fallback)
    if(NOT ${option})
        pkg_get_variable(found systemd ${variable})
        if(found)
            set(${option} "${found}" PARENT_SCOPE)
        else()
            set(${option} "${fallback}" PARENT_SCOPE)
        endif()
    endif()
endfunction()
pelvane_systemd_dir(PELVANE_SYSTEMD_UNIT_DIR systemdsystemunitdir lib/systemd/system)
pelvane_systemd_dir(PELVANE_SYSUSERS_DIR sysusersdir lib/sysusers.d)

configure_file(${CMAKE_CURRENT_LIST_DIR}/pelvaned.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/pelvaned.service @ONLY)
# The rule matches the module by its ids from cmake/ModuleIds.cmake, as the plain rule does.
configure_file(${CMAKE_CURRENT_LIST_DIR}/69-pelvaned.rules.in
               ${CMAKE_CURRENT_BINARY_DIR}/69-pelvaned.rules @ONLY)

# Installed only together with the service: the rule takes the module away from the user at the
# seat, and without pelvaned nothing would serve it. The service's folder may be added after
# this one, so the question is asked once the whole project is read.
function(pelvane_install_service_files unit_dir sysusers_dir rules_dir source_dir binary_dir)
    if(NOT TARGET pelvaned)
        message(STATUS "pelvaned is not built: its units, user and udev rule are not installed")
        return()
    endif()
    install(FILES ${source_dir}/pelvaned.socket ${binary_dir}/pelvaned.service
            DESTINATION ${unit_dir})
    install(FILES ${source_dir}/pelvaned.sysusers DESTINATION ${sysusers_dir}
            RENAME pelvaned.conf)
    install(FILES ${binary_dir}/69-pelvaned.rules DESTINATION ${rules_dir})
endfunction()
cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL pelvane_install_service_files
        [[${PELVANE_SYSTEMD_UNIT_DIR}]] [[${PELVANE_SYSUSERS_DIR}]] [[${PELVANE_UDEV_RULES_DIR}]]
        [[${CMAKE_CURRENT_LIST_DIR}]] [[${CMAKE_CURRENT_BINARY_DIR}]])")
# For the check of the installed files (tests/systemd).
set_property(GLOBAL PROPERTY PELVANE_SERVICE_FILE_DIRS
             ${PELVANE_SYSTEMD_UNIT_DIR} ${PELVANE_SYSUSERS_DIR} ${PELVANE_UDEV_RULES_DIR})
