# pelvane-mqtt's systemd units and example configuration (install component mqtt, a Debian
# package of its own). The units go where systemd.pc says, else to lib/systemd/system under the
# install prefix (-DPELVANE_SYSTEMD_UNIT_DIR=... chooses another).
if(NOT PELVANE_SYSTEMD_UNIT_DIR)
    pkg_get_variable(pelvane_mqtt_unit_dir systemd systemdsystemunitdir)
    if(NOT pelvane_mqtt_unit_dir)
        set(pelvane_mqtt_unit_dir lib/systemd/system)
    endif()
else()
    set(pelvane_mqtt_unit_dir ${PELVANE_SYSTEMD_UNIT_DIR})
endif()
set(PELVANE_MQTT_PATH ${CMAKE_INSTALL_FULL_BINDIR}/pelvane-mqtt)
foreach(unit pelvane-mqtt.service pelvane-mqtt@.service)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${unit}.in ${CMAKE_CURRENT_BINARY_DIR}/${unit} @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${unit} DESTINATION ${pelvane_mqtt_unit_dir}
            COMPONENT mqtt)
endforeach()
install(FILES mqtt.conf.example DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pelvane-mqtt/examples
        RENAME mqtt.conf COMPONENT mqtt)
