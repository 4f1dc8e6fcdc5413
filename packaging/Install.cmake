# What `cmake --install` puts below the prefix, and the Debian package made of it (scripts/package
# runs CPack with these settings). The desktop entry, the metainfo and the icons share one
# reverse-DNS name, KESTRUNE_APP_ID.

set(KESTRUNE_MAINTAINER "Kestrune maintainers <maintainers@kestrune.org>"
  CACHE STRING "The package's maintainer, as Name <address>")
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
# The folder Debian keeps a package's copyright and changelog in.
set(KESTRUNE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrune)

install(TARGETS Kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The window's module, which the program opens at this place relative to itself (app/).
install(TARGETS kestrune_window_module LIBRARY DESTINATION ${KESTRUNE_MODULE_DIR})
install(FILES ${packaging}/${KESTRUNE_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
# The snapshot files' type, for the desktop entry's MimeType; Debian's shared-mime-info updates
# its database from this folder by itself.
install(FILES ${packaging}/${KESTRUNE_APP_ID}.mime.xml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/mime/packages RENAME ${KESTRUNE_APP_ID}.xml)
configure_file(${packaging}/${KESTRUNE_APP_ID}.metainfo.xml.in
  ${CMAKE_CURRENT_BINARY_DIR}/${KESTRUNE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${KESTRUNE_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)

# The icons, into the hicolor theme; app/ lays the PNGs out the same way beside the built program.
install(FILES ${packaging}/icons/${KESTRUNE_APP_ID}.svg
  DESTINATION ${KESTRUNE_HICOLOR_DIR}/scalable/apps)
foreach(size IN LISTS KESTRUNE_ICON_SIZES)
  install(FILES ${packaging}/icons/${size}x${size}.png
    DESTINATION ${KESTRUNE_HICOLOR_DIR}/${size}x${size}/apps RENAME ${KESTRUNE_APP_ID}.png)
endforeach()

# The command line's message catalogues, where the program looks for them beside /usr/bin.
foreach(language IN LISTS KESTRUNE_LANGUAGES)
  install(FILES ${KESTRUNE_CATALOGUE_${language}}
    DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${language}/LC_MESSAGES)
endforeach()

# The command line's manual page, once it is written; compressed as Debian keeps them.
if(EXISTS ${PROJECT_SOURCE_DIR}/doc/Kestrune.1)
  add_custom_command(OUTPUT Kestrune.1.gz
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/doc/Kestrune.1 > Kestrune.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/Kestrune.1 VERBATIM)
  add_custom_target(manual_page ALL DEPENDS Kestrune.1.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Kestrune.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The copyright notice and the changelog that every Debian package carries.
add_custom_command(OUTPUT changelog.gz
  COMMAND gzip -9n -c ${packaging}/changelog > changelog.gz
  DEPENDS ${packaging}/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS changelog.gz)
install(FILES ${packaging}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DESTINATION ${KESTRUNE_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTRUNE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copies out the files a patch added to or changed in a folder")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
# The libraries come from the program's real needs; the window's font, Qt's platform plugins and
# Qt's own Russian texts (the folder picker's) are loaded at run time, so no library scan can
# find them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wine, qt6-qpa-plugins, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION
  "Kestrune records every file below a folder with its last-write stamp, lets a
patch or an installer run, scans the folder again and lists every file that is
new or re-stamped in an editable list. On request it copies exactly the listed
files, with their relative folders, into a destination folder: a patch-only
distribution cut out of a patched install.
.
It is built for trees of a million files. The interface is in Russian.")
include(CPack)
