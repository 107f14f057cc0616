# What `cmake --install` and the Debian package carry beside the two
# programs: the manual page (built from doc/hestrel.1.scd with scdoc), the
# bash completion, the READMEs; and CPack's settings for the .deb
# (`cmake --build <dir> --target package`).
include(GNUInstallDirs)

find_program(HESTREL_SCDOC scdoc)
find_program(HESTREL_GZIP gzip)
if(HESTREL_SCDOC AND HESTREL_GZIP)
  # groff finds no break points in Chinese text, which has no spaces: the
  # sed gives it one after each Chinese punctuation mark, and turns
  # hyphenation off.
  set(man_page ${PROJECT_BINARY_DIR}/doc/hestrel.1.gz)
  add_custom_command(
    OUTPUT ${man_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND sh -c "${HESTREL_SCDOC} < '${PROJECT_SOURCE_DIR}/doc/hestrel.1.scd' | sed -e '/^\\.TH /a .nh' -e 's/\\([，。；：、）？！]\\)/\\1\\\\:/g' | ${HESTREL_GZIP} -9n > '${man_page}'"
    COMMAND ${CMAKE_COMMAND} -E create_symlink hestrel.1.gz ${PROJECT_BINARY_DIR}/doc/hestrel-web.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/hestrel.1.scd
    VERBATIM)
  add_custom_target(hestrel_man ALL DEPENDS ${man_page})
  install(FILES ${man_page} ${PROJECT_BINARY_DIR}/doc/hestrel-web.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "scdoc not found: the manual page is not built")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/contrib/hestrel.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME hestrel)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/hestrel)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/README.zh-CN.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${doc_dir})
if(HESTREL_GZIP)
  set(changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
  add_custom_command(
    OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND sh -c "${HESTREL_GZIP} -9n < '${PROJECT_SOURCE_DIR}/packaging/changelog' > '${changelog}'"
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(hestrel_changelog ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${doc_dir})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hestrel)
set(CPACK_PACKAGE_VENDOR "the hestrel developers")
set(CPACK_PACKAGE_CONTACT "hestrel developers <hestrel@hestrel.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installs, runs and backs up a Minecraft Java server")
set(CPACK_PACKAGE_DESCRIPTION
    "hestrel sets up one Minecraft (Java edition) dedicated server on a Linux\n"
    "machine and runs it: a Chinese setup wizard downloads the server jar\n"
    "(Paper, Vanilla or Fabric) over HTTPS and checks it, a supervisor keeps the\n"
    "server running and restarts it after a crash, backups are consistent,\n"
    "incremental and verified, and a web panel (hestrel-web) does the daily work\n"
    "in a browser.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The libraries the programs link are computed by dpkg-shlibdeps. Listed by
# hand only what it cannot see: the libraries hestrel loads when it first
# needs them (dlopen: libcurl for downloads, libedit for the console
# view's line editing; libcrypto comes with libssl3), and the CA
# certificates every download checks against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libedit2, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-jre-headless | java-runtime-headless")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd, restic")
include(CPack)
