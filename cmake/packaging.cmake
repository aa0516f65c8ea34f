# What the install and the packages hold: on Windows one folder (the
# program, a README for Windows users and the licence, both .txt, and the
# loops for cmd and PowerShell in examples/, all with CRLF line ends)
# packed as a .zip; on Linux the program, its man page, the changelog, a
# machine-readable copyright file, the shell loops and the bash completion,
# as Debian lays them out, packed as a .deb. Included from the top CMakeLists.txt once the tolvane
# target exists; it defines no target but the docs that the .deb needs.
include(GNUInstallDirs)
if(WIN32)
  install(TARGETS tolvane RUNTIME DESTINATION .)
  configure_file(doc/README-windows.txt ${TOLVANE_GENERATED}/README-lf.txt
    @ONLY)
  # Copies FROM to TO in the build tree with CRLF line ends, for Notepad,
  # and installs it there, TO's folder kept.
  function(install_crlf from to)
    file(READ ${from} TEXT)
    string(REPLACE "\n" "\r\n" TEXT "${TEXT}")
    file(WRITE ${TOLVANE_GENERATED}/${to} "${TEXT}")
    get_filename_component(folder ${to} DIRECTORY)
    install(FILES ${TOLVANE_GENERATED}/${to} DESTINATION ./${folder})
  endfunction()
  file(GLOB WINDOWS_EXAMPLES RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    CONFIGURE_DEPENDS examples/*.bat examples/*.ps1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE
    ${WINDOWS_EXAMPLES})
  install_crlf(${TOLVANE_GENERATED}/README-lf.txt README.txt)
  install_crlf(${CMAKE_CURRENT_SOURCE_DIR}/LICENSE LICENSE.txt)
  foreach(example IN LISTS WINDOWS_EXAMPLES)
    install_crlf(${CMAKE_CURRENT_SOURCE_DIR}/${example} ${example})
  endforeach()
else()
  install(TARGETS tolvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # As Debian ships them: the man page and the changelog compressed, with
  # no name or time in the gzip header, and the licence as a
  # machine-readable copyright file.
  file(STRINGS packaging/changelog CHANGELOG_TOP LIMIT_COUNT 1)
  if(NOT CHANGELOG_TOP MATCHES "^tolvane \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog does not begin with version "
      "${PROJECT_VERSION}: ${CHANGELOG_TOP}")
  endif()
  set(DOCS ${CMAKE_CURRENT_BINARY_DIR}/docs)
  file(READ LICENSE LICENSE_TEXT)
  string(REGEX REPLACE "\n\n" "\n.\n" LICENSE_TEXT "${LICENSE_TEXT}")
  string(REGEX REPLACE "\n$" "" LICENSE_TEXT "${LICENSE_TEXT}")
  string(REPLACE "\n" "\n " LICENSE_TEXT "${LICENSE_TEXT}")
  file(WRITE ${DOCS}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: tolvane\n\n"
    "Files: *\n"
    "Copyright: 2026 The tolvane developers\n"
    "License: Expat\n\n"
    "License: Expat\n ${LICENSE_TEXT}\n")
  add_custom_command(OUTPUT ${DOCS}/tolvane.1.gz ${DOCS}/changelog.gz
    COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/doc/tolvane.1
            > ${DOCS}/tolvane.1.gz
    COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
            > ${DOCS}/changelog.gz
    DEPENDS doc/tolvane.1 packaging/changelog)
  add_custom_target(docs ALL DEPENDS ${DOCS}/tolvane.1.gz ${DOCS}/changelog.gz)
  install(FILES ${DOCS}/tolvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${DOCS}/copyright ${DOCS}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  file(GLOB SHELL_EXAMPLES CONFIGURE_DEPENDS examples/*.sh)
  install(FILES ${SHELL_EXAMPLES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  install(FILES packaging/completion.bash
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
    RENAME tolvane)
  # The .comment and .note sections of the compilers and crt files are of
  # no use in an installed program.
  install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY}
    --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tolvane\"
    COMMAND_ERROR_IS_FATAL ANY)")
endif()

# Packages: a .deb from the native build, a .zip from the win32 build.
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "The tolvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "wait until a directory changes, or until a time limit passes")
set(CPACK_PACKAGE_DESCRIPTION
  "tolvane waits until something changes in a directory, or in its whole
tree, or until a time limit passes, and then exits. It is meant for shell
scripts and build loops.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${TOLVANE_MAINTAINER}")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  # Unpacks into tolvane-VERSION-win32/.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TOLVANE_HOMEPAGE}")
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
