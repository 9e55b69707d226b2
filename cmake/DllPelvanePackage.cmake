# What lets another program build on DllPelvane once it is installed: the CMake package
# DllPelvane (find_package(DllPelvane) gives the imported target DllPelvane::DllPelvane) and the
# pkg-config file dllpelvane.pc, both in the development component.
#
# The package's imported target is written here rather than by install(EXPORT), which would
# export the Windows layer's object library and its usage requirements with it: the layer is
# inside libDllPelvane.so.1 and nobody else's business.
include(CMakePackageConfigHelpers)

set(pelvane_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/DllPelvane)
foreach(kind LIBDIR INCLUDEDIR)
    file(RELATIVE_PATH pelvane_to_${kind}
        ${CMAKE_INSTALL_FULL_LIBDIR}/cmake/DllPelvane ${CMAKE_INSTALL_FULL_${kind}})
    string(REGEX REPLACE "/$" "" pelvane_config_to_${kind} "${pelvane_to_${kind}}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/DllPelvaneConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/DllPelvaneConfig.cmake.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/DllPelvaneConfig.cmake
    INPUT ${CMAKE_CURRENT_BINARY_DIR}/DllPelvaneConfig.cmake.in)
# A newer 1.x serves a caller that asked for an older one; 2.0 would change the SOVERSION.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/DllPelvaneConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/DllPelvaneConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/DllPelvaneConfigVersion.cmake
    DESTINATION ${pelvane_cmake_dir} COMPONENT development)

# The .pc file names its directories under ${prefix} where it can, as pkg-config users expect
# (--define-variable=prefix=... then moves them all).
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(pelvane_pc_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(pelvane_pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/dllpelvane.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/dllpelvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dllpelvane.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
