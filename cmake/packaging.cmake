# `make package` (the `package` target): a Debian package of the two programs, the page
# files, the launcher and the icon, installed under /usr. The programs find the page files
# in ../share/tulvex/ui beside them.
install(TARGETS tulvex RUNTIME DESTINATION bin)
# The audio reader is started by Tulvex, never by hand: it lives with the program's own files.
install(TARGETS tulvex-audio-reader RUNTIME DESTINATION lib/tulvex)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/ui/ DESTINATION share/tulvex/ui
  FILES_MATCHING PATTERN "*.html")
if(TULVEX_DESKTOP)
  install(TARGETS tulvex-desktop RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/packaging/tulvex.desktop
    DESTINATION share/applications)
  install(FILES ${CMAKE_BINARY_DIR}/generated/tulvex.png
    DESTINATION share/icons/hicolor/64x64/apps)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tulvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tulvex")
set(CPACK_PACKAGE_CONTACT "Tulvex <support@tulvex.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Next-track companion for DJs")
set(CPACK_PACKAGE_DESCRIPTION "Reads your DJ library, follows what is playing and suggests \
five next tracks, on this computer, your phone and your stream.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The library packages the programs need, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
include(CPack)
