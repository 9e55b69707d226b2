# The module's USB ids and the interface the library claims, in one place. The udev rule, the
# Debian package's udev trigger, the AppStream modalias, the manual page and pelvanectl's
# diagnosis are generated from these; link/ keeps constants of its own (it also builds for
# Windows, without CMake's help), which tests/unit/link holds to these.
set(PELVANE_MODULE_VENDOR_ID 0c70)   # four lower-case hex digits, as sysfs and udev write them
set(PELVANE_MODULE_PRODUCT_ID 0000)
set(PELVANE_MODULE_INTERFACE 0)
string(TOUPPER ${PELVANE_MODULE_VENDOR_ID} PELVANE_MODULE_VENDOR_ID_UPPER)
string(TOUPPER ${PELVANE_MODULE_PRODUCT_ID} PELVANE_MODULE_PRODUCT_ID_UPPER)

# The udev rule, generated into build/packaging/, and its one rule line for whoever quotes it.
set(PELVANE_UDEV_RULE_FILE ${PROJECT_BINARY_DIR}/packaging/70-pelvane.rules)
configure_file(${PROJECT_SOURCE_DIR}/packaging/70-pelvane.rules.in ${PELVANE_UDEV_RULE_FILE}
    @ONLY)
file(STRINGS ${PELVANE_UDEV_RULE_FILE} PELVANE_UDEV_RULE_LINE REGEX "^SUBSYSTEM")
# The arguments that make udevadm replay the module's events (the package's trigger).
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/udev-module-match
    CONTENT "--subsystem-match=usb --attr-match=idVendor=@PELVANE_MODULE_VENDOR_ID@ \
--attr-match=idProduct=@PELVANE_MODULE_PRODUCT_ID@" @ONLY)
