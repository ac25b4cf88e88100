# Runs inside `cmake --install` (from cmake/install.cmake): writes the polkit actions and the
# menu entry with the executable's path under this install's prefix, and installs them.
cmake_path(ABSOLUTE_PATH TRELVO_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE bindir)
cmake_path(ABSOLUTE_PATH TRELVO_DATADIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE datadir)
cmake_path(APPEND bindir trelvo OUTPUT_VARIABLE TRELVO_INSTALLED_EXE)
# The path goes unquoted into a desktop entry's Exec line and into XML, where a space, a quote,
# '%', '&' and the like would each need an escape of their own.
if(NOT TRELVO_INSTALLED_EXE MATCHES "^[A-Za-z0-9/._+-]+$")
  message(FATAL_ERROR "Trelvo cannot be installed at ${TRELVO_INSTALLED_EXE}: its menu entry and "
                      "polkit actions can name only a path of letters, digits and / . _ + -")
endif()

# Installs with another prefix or destination may run at the same time (a package being made
# beside a plain install): each writes its files into a folder named after where they go.
string(MD5 tag "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staged "${TRELVO_BINARY_DIR}/desktop/install-${tag}")
configure_file("${TRELVO_SOURCE_DIR}/assets/desktop/com.trelvohq.trelvo.policy.in"
               "${staged}/com.trelvohq.trelvo.policy" @ONLY)
configure_file("${TRELVO_SOURCE_DIR}/assets/desktop/trelvo.desktop.in" "${staged}/trelvo.desktop" @ONLY)

file(INSTALL DESTINATION "${TRELVO_POLKIT_ACTIONS_DIR}" TYPE FILE FILES "${staged}/com.trelvohq.trelvo.policy")
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES "${staged}/trelvo.desktop")
file(REMOVE_RECURSE "${staged}")
