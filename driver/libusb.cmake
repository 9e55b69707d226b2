# The libusb host, the default host on Linux: built into libpelvane-win32.so with the driver.
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
target_sources(pelvane_win32_objects PRIVATE ${CMAKE_CURRENT_LIST_DIR}/libusb_host.cpp)
target_link_libraries(pelvane_win32_objects PRIVATE PkgConfig::LIBUSB)
