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

    # The program's own icon tool draws the .ico that its resources hold; Qt reads it back. The
    # 32 x 32 image is also scaled, without smoothing, to the sizes software centres show.
    set(pelvane_ico ${pelvane_desktop_dir}/MAINICON.ico)
    set(pelvane_icon_dir ${pelvane_desktop_dir}/icons)
    set(pelvane_icon_sizes 32 64 128 256)
    set(pelvane_pngs)
    foreach(size ${pelvane_icon_sizes})
        list(APPEND pelvane_pngs ${pelvane_icon_dir}/${size}x${size}/apps/${PELVANE_APP_ID}.png)
    endforeach()
    list(REMOVE_ITEM pelvane_icon_sizes 32)
    add_custom_command(OUTPUT ${pelvane_pngs}
        COMMAND pelvane_make_mainicon ${pelvane_ico}
        COMMAND pelvane_icon_png ${pelvane_ico} ${pelvane_icon_dir} apps/${PELVANE_APP_ID}.png
                ${pelvane_icon_sizes}
        DEPENDS pelvane_make_mainicon pelvane_icon_png
        COMMENT "Converting MAINICON to the desktop's PNGs")
    add_custom_target(pelvane_desktop_icon ALL DEPENDS ${pelvane_pngs})
    install(DIRECTORY ${pelvane_icon_dir}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor
        FILES_MATCHING PATTERN "*.png")
endif()
