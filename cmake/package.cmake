# `cmake --build build --target package` makes trelvo_<version>_amd64.deb from the install
# rules, for /usr, with the runtime programs Trelvo starts named as dependencies.
set(TRELVO_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/assets/package)

# The changelog's newest entry is the package's version and maintainer, so a release that
# forgets one of them does not build.
file(STRINGS ${TRELVO_PACKAGE_DIR}/changelog changelog_lines)
list(GET changelog_lines 0 changelog_head)
if(NOT changelog_head MATCHES "^trelvo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "assets/package/changelog does not begin with an entry for ${PROJECT_VERSION}")
endif()
list(FILTER changelog_lines INCLUDE REGEX "^ -- ")
list(GET changelog_lines 0 changelog_trailer)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" TRELVO_PACKAGE_MAINTAINER "${changelog_trailer}")

set(changelog_gz ${CMAKE_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND gzip -9nc ${TRELVO_PACKAGE_DIR}/changelog > ${changelog_gz}
  DEPENDS ${TRELVO_PACKAGE_DIR}/changelog VERBATIM)
add_custom_target(trelvo_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${TRELVO_PACKAGE_DIR}/copyright ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelvo)
set(CPACK_PACKAGE_VENDOR TrelvoHQ)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "game traffic through a low-latency WireGuard tunnel")
set(CPACK_PACKAGE_DESCRIPTION "Trelvo carries the traffic of one chosen online game through a WireGuard
tunnel to a relay near the game's servers, routes only the game's server
ranges into it, measures latency, loss and jitter, fails over between relays
and restores the normal network when turned off. Its network helper starts
through pkexec, with Trelvo's own polkit actions.")
# The package's paths are the ones its files name, whatever prefix this build was given.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Its one component by name, so that build/install_manifest.txt stays that of a real install.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TRELVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What Trelvo runs: the elevation helper and polkit behind it, message boxes, web links and the
# sign-in link handler, and the route trace of --study. The password prompt is the desktop's own
# agent; a desktop without one gets a small one.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, polkitd, zenity, xdg-utils, traceroute")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "policykit-1-gnome | polkit-1-auth-agent")
# On removal the icon theme's and the menu's own dpkg triggers refresh their caches: a postrm
# of ours would only keep the package listed as removed-but-not-purged.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TRELVO_PACKAGE_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
