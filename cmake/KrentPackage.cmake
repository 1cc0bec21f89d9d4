# What a Linux user installs besides krent and its libraries: the manual page, the bash completion and, for
# the Debian package that scripts/release makes with CPack, the copyright file and the changelog.

install(FILES ${PROJECT_SOURCE_DIR}/resources/bash-completion/krent DESTINATION share/bash-completion/completions)

# The manual page is written for scdoc; a build without scdoc goes without it, the package never does.
find_program(KRENT_SCDOC scdoc)
if(KRENT_PACKAGE AND NOT KRENT_SCDOC)
  message(FATAL_ERROR "KRENT_PACKAGE needs scdoc for the manual page (scripts/install-deps release)")
endif()
if(KRENT_SCDOC)
  set(manual ${CMAKE_CURRENT_BINARY_DIR}/krent.1.gz)
  # gzip -n leaves out the name and time, so the same page gives the same bytes; scdoc dates the page by
  # SOURCE_DATE_EPOCH when it is set.
  add_custom_command(OUTPUT ${manual}
    COMMAND ${KRENT_SCDOC} < ${PROJECT_SOURCE_DIR}/docs/krent.1.scd | gzip -9n > ${manual}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/krent.1.scd
    COMMENT "Writing the manual page krent.1")
  add_custom_target(krent_manual ALL DEPENDS ${manual})
  install(FILES ${manual} DESTINATION share/man/man1)
endif()

if(NOT KRENT_PACKAGE)
  return()
endif()

set(doc share/doc/krent)
set(CPACK_PACKAGE_CONTACT "KrentFormats developers <krent@users.noreply.invalid>")
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/copyright DESTINATION ${doc})
# Debian's tools read the package's history from a changelog in their own format; a release has one entry.
string(TIMESTAMP release_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog)
configure_file(${PROJECT_SOURCE_DIR}/resources/debian/changelog.in ${changelog} @ONLY)
add_custom_command(OUTPUT ${changelog}.gz COMMAND gzip -9nkf ${changelog} DEPENDS ${changelog})
add_custom_target(krent_changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${changelog}.gz DESTINATION ${doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME krent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "picture tube converter for PNG sprite sheets (stamp and frame files)")
# The package's long description: lines of at most 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "krent turns PNG sprite sheets into picture tubes, the stamps of painting tools
stored as PSP image files (stamp files, .tub, and frame files, .rfr), and back:
it saves, opens, describes, splits and joins them and draws contact sheets,
through the KrentFormats format module. File managers show tubes through its
thumbnailer.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The contact sheet's font is a file krent opens, which no library dependency brings.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "shared-mime-info")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
