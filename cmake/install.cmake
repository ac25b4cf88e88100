# `cmake --install build` puts Trelvo where a desktop looks for it: the executable, the polkit
# actions that name it (so the password prompt asks in Trelvo's name), the menu entry and the
# icon. polkit reads actions from /usr/share/polkit-1/actions whatever the prefix.
include(GNUInstallDirs)
set(TRELVO_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE PATH "Where polkit reads its actions")
# Folders made on the way get the usual modes whatever the umask of whoever installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

add_executable(trelvo_icon_png src/icon_art/icon_png.cpp)
target_link_libraries(trelvo_icon_png PRIVATE trelvo_icon_art)
set(TRELVO_ICON_SIZES 48 64 128 256)
set(icon_files)
foreach(size IN LISTS TRELVO_ICON_SIZES)
  set(png ${CMAKE_BINARY_DIR}/desktop/icons/${size}/trelvo.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/desktop/icons/${size}
    COMMAND trelvo_icon_png ${size} ${png} DEPENDS trelvo_icon_png
    COMMENT "Drawing the ${size} px desktop icon")
  list(APPEND icon_files ${png})
endforeach()
add_custom_target(trelvo_desktop_icon ALL DEPENDS ${icon_files})

# The polkit actions and the menu entry name the executable by its installed path, which is
# known only when installing (`cmake --install --prefix`, or the package's /usr), so they are
# written then (first, so that a path they cannot name stops the install before it
# begins), each install into a folder of its own.
install(CODE "
  set(TRELVO_SOURCE_DIR [[${CMAKE_SOURCE_DIR}]])
  set(TRELVO_BINARY_DIR [[${CMAKE_BINARY_DIR}]])
  set(TRELVO_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(TRELVO_DATADIR [[${CMAKE_INSTALL_DATADIR}]])
  set(TRELVO_POLKIT_ACTIONS_DIR [[${TRELVO_POLKIT_ACTIONS_DIR}]])
  include([[${CMAKE_SOURCE_DIR}/cmake/install_named.cmake]])
")

install(TARGETS trelvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(size IN LISTS TRELVO_ICON_SIZES)
  install(FILES ${CMAKE_BINARY_DIR}/desktop/icons/${size}/trelvo.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

install(CODE "
  set(TRELVO_DATADIR [[${CMAKE_INSTALL_DATADIR}]])
  include([[${CMAKE_SOURCE_DIR}/cmake/install_refresh.cmake]])
")

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
