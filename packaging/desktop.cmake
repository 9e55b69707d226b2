# What a Linux desktop looks for: the .desktop entry, the AppStream metainfo and the icon in
# the hicolor theme, converted from the program's MAINICON.
set(PELVANE_APP_ID org.pelvane.Pelvane)
set(PELVANE_DESKTOP_EXEC Pelvane)
# The day the version in project() was released; move it with the version.
set(PELVANE_RELEASE_DATE 2026-12-30)

set(pelvane_desktop_dir ${CMAKE_CURRENT_BINARY_DIR}/desktop)
configure_file(${CMAKE_CURRENT_LIST_DIR}/${PELVANE_APP_ID}.desktop.in
    ${pelvane_desktop_dir}/${PELVANE_APP_ID}.desktop @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/${PELVANE_APP_ID}.metainfo.xml.in
    ${pelvane_desktop_dir}/${PELVANE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${pelvane_desktop_dir}/${PELVANE_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pelvane_desktop_dir}/${PELVANE_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

if(PELVANE_BUILD_APP)
    find_package(Qt6 REQUIRED COMPONENTS Gui)
    add_executable(pelvane_icon_png ${CMAKE_CURRENT_LIST_DIR}/desktop/icon_png.cpp)
    target_link_libraries(pelvane_icon_png PRIVATE Qt6::Gui)

    # The program's own icon tool draws the .ico that its resources hold; Qt reads it back.
    set(pelvane_ico ${pelvane_desktop_dir}/MAINICON.ico)
    set(pelvane_png ${pelvane_desktop_dir}/${PELVANE_APP_ID}.png)
    add_custom_command(OUTPUT ${pelvane_png}
        COMMAND pelvane_make_mainicon ${pelvane_ico}
        COMMAND pelvane_icon_png ${pelvane_ico} ${pelvane_png}
        DEPENDS pelvane_make_mainicon pelvane_icon_png
        COMMENT "Converting MAINICON to the desktop's 32x32 PNG")
    add_custom_target(pelvane_desktop_icon ALL DEPENDS ${pelvane_png})
    install(FILES ${pelvane_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
endif()
