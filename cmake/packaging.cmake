if(WIN32)
  # `make windows-installer`: Tulvex-Setup-VERSION.exe, made by NSIS from the three programs and
  # the page files (cmake/packaging/tulvex.nsi says what it installs).
  find_program(TULVEX_MAKENSIS makensis REQUIRED)
  set(installer ${CMAKE_BINARY_DIR}/Tulvex-Setup-${PROJECT_VERSION}.exe)
  set(installer_icon ${CMAKE_BINARY_DIR}/generated/tulvex.ico)
  add_custom_command(OUTPUT ${installer_icon}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/packaging/png-to-ico
      ${CMAKE_BINARY_DIR}/generated/tulvex.png ${installer_icon}
    DEPENDS ${CMAKE_BINARY_DIR}/generated/tulvex.png ${PROJECT_SOURCE_DIR}/cmake/packaging/png-to-ico
    COMMENT "Making the installer's icon")
  file(GLOB installer_pages ${PROJECT_SOURCE_DIR}/ui/*.html)
  add_custom_command(OUTPUT ${installer}
    COMMAND ${TULVEX_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION}
      -DBINDIR=$<TARGET_FILE_DIR:tulvex> -DREADERDIR=$<TARGET_FILE_DIR:tulvex-audio-reader>
      -DUIDIR=${PROJECT_SOURCE_DIR}/ui
      -DICON=${installer_icon} -DOUTFILE=${installer}
      ${PROJECT_SOURCE_DIR}/cmake/packaging/tulvex.nsi
    DEPENDS tulvex tulvex-desktop tulvex-audio-reader ${installer_icon} ${installer_pages}
      ${PROJECT_SOURCE_DIR}/cmake/packaging/tulvex.nsi
    COMMENT "Making Tulvex-Setup-${PROJECT_VERSION}.exe")
  add_custom_target(windows_installer DEPENDS ${installer})
  return()
endif()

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
