# Runs at the end of `cmake --install` (from cmake/install.cmake). A plain install on this
# machine refreshes the icon cache and the menu's database where the system already keeps them
# (making new ones would leave files no removal knows of); a staged install (a package) leaves
# that to the package's scripts.
if("$ENV{DESTDIR}" STREQUAL "")
  cmake_path(ABSOLUTE_PATH TRELVO_DATADIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
             OUTPUT_VARIABLE datadir)
  set(hicolor "${datadir}/icons/hicolor")
  find_program(TRELVO_ICON_CACHE_TOOL gtk-update-icon-cache)
  if(TRELVO_ICON_CACHE_TOOL AND EXISTS "${hicolor}/icon-theme.cache")
    execute_process(COMMAND "${TRELVO_ICON_CACHE_TOOL}" -q -t -f "${hicolor}")
  endif()
  find_program(TRELVO_DESKTOP_DATABASE_TOOL update-desktop-database)
  if(TRELVO_DESKTOP_DATABASE_TOOL AND EXISTS "${datadir}/applications/mimeinfo.cache")
    execute_process(COMMAND "${TRELVO_DESKTOP_DATABASE_TOOL}" -q "${datadir}/applications")
  endif()
endif()
