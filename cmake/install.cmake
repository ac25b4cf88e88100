# `cmake --install build` puts Trelvo where a desktop looks for it: the executable, the polkit
# action that names it (so the password prompt asks in Trelvo's name), the menu entry and the
# icon. polkit reads actions from /usr/share/polkit-1/actions whatever the prefix.
include(GNUInstallDirs)
set(TRELVO_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE PATH "Where polkit reads its actions")
set(TRELVO_INSTALLED_EXE "${CMAKE_INSTALL_FULL_BINDIR}/trelvo")
configure_file(${CMAKE_SOURCE_DIR}/assets/desktop/com.trelvohq.trelvo.policy.in
               ${CMAKE_BINARY_DIR}/desktop/com.trelvohq.trelvo.policy @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/assets/desktop/trelvo.desktop.in ${CMAKE_BINARY_DIR}/desktop/trelvo.desktop @ONLY)

add_executable(trelvo_icon_png src/icon_art/icon_png.cpp)
target_link_libraries(trelvo_icon_png PRIVATE trelvo_icon_art)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/desktop/trelvo.png
  COMMAND trelvo_icon_png 256 ${CMAKE_BINARY_DIR}/desktop/trelvo.png DEPENDS trelvo_icon_png
  COMMENT "Drawing the desktop icon")
add_custom_target(trelvo_desktop_icon ALL DEPENDS ${CMAKE_BINARY_DIR}/desktop/trelvo.png)

install(TARGETS trelvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/desktop/com.trelvohq.trelvo.policy DESTINATION ${TRELVO_POLKIT_ACTIONS_DIR})
install(FILES ${CMAKE_BINARY_DIR}/desktop/trelvo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/desktop/trelvo.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
