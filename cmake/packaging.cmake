# What is installed, and the two packages made from it. Included once from the top-level
# CMakeLists.txt after the tools are defined. Every version number comes from project().
#
#   Linux:   cmake --install build           bin/, share/man/man1/*.1.gz, share/doc/mkzwtk/,
#                                            share/bash-completion/completions/
#            (cd build && cpack -G DEB)      build/mkzwtk_VERSION_ARCH.deb
#   Windows: (cd build-win && cpack -G ZIP)  build-win/mkzwtk-VERSION-win64.zip (mingw cross build)

set(MKZWTK_MAINTAINER "mkzwtk developers <mkzwtk@localhost>" CACHE STRING
  "Maintainer of the Debian package and signer of its changelog, as \"Name <address>\"")

# The man pages carry the project version in their title line.
foreach(page mkzwtk zwtkinfo)
  configure_file(man/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
endforeach()

set(CPACK_PACKAGE_NAME mkzwtk)
set(CPACK_PACKAGE_VENDOR "The mkzwtk authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "create blank ZWTK floppy-disk images for emulators")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# The .deb and the zip are remade from what CPack staged so that the same sources give the same
# bytes on any machine (with SOURCE_DATE_EPOCH set): see reproducible-packages.cmake.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/reproducible-packages.cmake)

# share/doc/mkzwtk/copyright and changelog.gz are the files Debian wants in every package; a
# packager who brings a debian/ folder of their own turns them off.
option(MKZWTK_INSTALL_DEBIAN_DOCS
  "Install share/doc/mkzwtk/copyright and changelog.gz (OFF when debian/ brings its own)" ON)

# Every folder a file is installed to, made first, rwxr-xr-x whatever the umask.
if(WIN32)
  set(install_dirs .)
else()
  set(install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
                   ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  if(MKZWTK_INSTALL_DEBIAN_DOCS)
    list(APPEND install_dirs ${CMAKE_INSTALL_DOCDIR})
  endif()
  if(MKZWTK_WEB)
    list(APPEND install_dirs ${CMAKE_INSTALL_DATADIR}/mkzwtk
                             ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
  endif()
endif()
# What every install made is recorded for the `uninstall` target (cmake/uninstall.cmake):
#   cmake --build build --target uninstall
set(install_record ${CMAKE_BINARY_DIR}/install_record.txt)
install(CODE "set(MKZWTK_INSTALL_DIRS \"${install_dirs}\")
  set(MKZWTK_INSTALL_RECORD \"${install_record}\")")
install(SCRIPT cmake/install-dirs.cmake)
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMKZWTK_INSTALL_RECORD=${install_record}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing what cmake --install put in place" VERBATIM)

if(NOT WIN32)
  install(TARGETS mkzwtk zwtkinfo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The page, with -DMKZWTK_WEB=ON: one file, opened in a browser.
  if(MKZWTK_WEB)
    install(FILES ${MKZWTK_PAGE} DESTINATION ${CMAKE_INSTALL_DATADIR}/mkzwtk)
    install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
      RENAME mkzwtk)
  endif()
  # Stripped as Debian's dh_strip does: symbols, and the .comment and .note sections.
  if(CMAKE_STRIP)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        foreach(tool mkzwtk zwtkinfo)
          execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
            --remove-section=.note
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${tool}\"
            RESULT_VARIABLE status)
          if(NOT status EQUAL 0)
            message(FATAL_ERROR \"could not strip \${tool}\")
          endif()
        endforeach()
      endif()")
  endif()

  # The changelog is kept in the repository; its top entry must be this version.
  file(STRINGS packaging/changelog changelog_head LIMIT_COUNT 1)
  if(NOT changelog_head MATCHES "^mkzwtk \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog starts with \"${changelog_head}\"; its top entry "
      "must be for version ${PROJECT_VERSION}")
  endif()
  configure_file(packaging/changelog ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)

  # Machine-readable copyright file, its licence text taken from LICENSE.
  file(READ LICENSE license)
  string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" license "${license}")  # title, copyright
  string(STRIP "${license}" license)
  string(REPLACE "\n\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " license "${license}")
  string(CONCAT copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: mkzwtk\n\n"
    "Files: *\nCopyright: 2026 The mkzwtk authors\nLicense: Expat\n ${license}\n")
  file(WRITE ${CMAKE_BINARY_DIR}/doc/copyright "${copyright}")

  # Man pages and the changelog are installed compressed, without a name or time stamp, so
  # the same sources give the same bytes.
  set(compressed ${CMAKE_BINARY_DIR}/man/mkzwtk.1.gz ${CMAKE_BINARY_DIR}/man/zwtkinfo.1.gz
                 ${CMAKE_BINARY_DIR}/doc/changelog.gz)
  foreach(file IN LISTS compressed)
    string(REGEX REPLACE "\\.gz$" "" plain ${file})
    add_custom_command(OUTPUT ${file} COMMAND gzip -9nkf ${plain} DEPENDS ${plain} VERBATIM)
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed})
  install(FILES ${CMAKE_BINARY_DIR}/man/mkzwtk.1.gz ${CMAKE_BINARY_DIR}/man/zwtkinfo.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  if(MKZWTK_INSTALL_DEBIAN_DOCS)
    install(FILES ${CMAKE_BINARY_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
  # Bash completion, which bash-completion loads when a command is first completed.
  install(FILES completion/mkzwtk completion/zwtkinfo
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MKZWTK_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[mkzwtk writes a blank floppy-disk image in the ZWTK format, the unformatted
track image that emulators of floppy-disk drives load. The disk is described
by numeric codes on the command line: track width, density hole, sides, write
protection, data rate, FM or MFM encoding, rotation speed, number of tracks
and an optional RPM mode. Every code is checked, a one-line summary of the
disk is printed and the whole image is written; each failed check has its own
message and exit status for scripts.
.
zwtkinfo reads images back: for each file it prints the summary line of the
disk it holds, or the first structural problem and where it is.]=])
else()
  # Windows zip: both programs, a readme written for Windows users, and the licence and man
  # pages as CRLF text files.
  install(TARGETS mkzwtk zwtkinfo RUNTIME DESTINATION .)
  if(MKZWTK_WEB)
    install(FILES ${MKZWTK_PAGE} DESTINATION .)
  endif()
  set(texts ${CMAKE_BINARY_DIR}/doc/README.txt ${CMAKE_BINARY_DIR}/doc/LICENSE.txt)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/README.txt
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows-readme.txt
            -DREADME=${CMAKE_CURRENT_SOURCE_DIR}/README.md -DVERSION=${PROJECT_VERSION}
            -DPAGE=${MKZWTK_WEB}
            -DOUTPUT=${CMAKE_BINARY_DIR}/doc/README.txt
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows-readme.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows-readme.txt
            ${CMAKE_CURRENT_SOURCE_DIR}/README.md
            ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows-readme.cmake VERBATIM)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/LICENSE.txt
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
            -DOUTPUT=${CMAKE_BINARY_DIR}/doc/LICENSE.txt
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/text-for-windows.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
            ${CMAKE_CURRENT_SOURCE_DIR}/cmake/text-for-windows.cmake VERBATIM)
  foreach(page mkzwtk zwtkinfo)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/${page}.txt
      COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_BINARY_DIR}/man/${page}.1
              -DOUTPUT=${CMAKE_BINARY_DIR}/doc/${page}.txt -DMAN_PAGE=ON
              -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/text-for-windows.cmake
      DEPENDS ${CMAKE_BINARY_DIR}/man/${page}.1
              ${CMAKE_CURRENT_SOURCE_DIR}/cmake/text-for-windows.cmake VERBATIM)
    list(APPEND texts ${CMAKE_BINARY_DIR}/doc/${page}.txt)
  endforeach()
  add_custom_target(windows_texts ALL DEPENDS ${texts})
  install(FILES ${texts} DESTINATION .)

  # A version resource in each program: product name, version and copyright.
  enable_language(RC)
  foreach(tool mkzwtk zwtkinfo)
    set(MKZWTK_RC_NAME ${tool})
    if(tool STREQUAL mkzwtk)
      set(MKZWTK_RC_DESCRIPTION "Create a blank ZWTK floppy-disk image")
    else()
      set(MKZWTK_RC_DESCRIPTION "Read a ZWTK floppy-disk image and check its structure")
    endif()
    configure_file(packaging/version.rc.in ${CMAKE_BINARY_DIR}/${tool}.rc @ONLY)
    target_sources(${tool} PRIVATE ${CMAKE_BINARY_DIR}/${tool}.rc)
  endforeach()
  set(CPACK_SYSTEM_NAME win64)
endif()

# Last of the installs: what this one put in place joins the install record.
install(SCRIPT cmake/install-record.cmake)

include(CPack)
