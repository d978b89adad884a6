# Install rules and the Debian packages. "cpack -G DEB" makes one package per
# component, each with only its own files and the Depends they need:
#   vantorel-cli      the CLI, its manual page and the completion scripts
#   vantorel-sandbox  the platform stand-in (poppler, SQLite, libzip, cmark)
#   vantorel-mcp      the MCP server, which runs the vantorel-cli of the same version

set(VANTOREL_MAINTAINER "vantorel-cli maintainers <maintainers@users.noreply.c-seed-a0c704c3.example>"
  CACHE STRING "Name and address put in the packages' Maintainer field and changelog")
set(VANTOREL_DEBIAN_RELEASE 1 CACHE STRING "Debian revision of the packages (the part after the version)")

install(TARGETS vantorel-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(FILES ${VANTOREL_DOC_DIR}/vantorel-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
install(FILES ${VANTOREL_DOC_DIR}/vantorel-cli.bash RENAME vantorel-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
# Where Debian's zsh looks for the functions of packages (site-functions is
# not on its fpath).
install(FILES ${VANTOREL_DOC_DIR}/_vantorel-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
  COMPONENT cli)
install(FILES ${VANTOREL_DOC_DIR}/vantorel-cli.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
  COMPONENT cli)

set(VANTOREL_PACKAGES cli)
foreach(tool sandbox mcp)
  if(TARGET vantorel-${tool})
    install(TARGETS vantorel-${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${tool})
    install(FILES ${VANTOREL_DOC_DIR}/vantorel-${tool}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT ${tool})
    list(APPEND VANTOREL_PACKAGES ${tool})
  endif()
endforeach()

# Every package carries the copyright file and a Debian changelog in
# /usr/share/doc/<package>; a plain "cmake --install" leaves them out.
string(TIMESTAMP VANTOREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(DEFINED VANTOREL_SOURCE_DATE_EPOCH)
  # string(TIMESTAMP) reads SOURCE_DATE_EPOCH from the environment.
  set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${VANTOREL_SOURCE_DATE_EPOCH})
  string(TIMESTAMP VANTOREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
endif()
set(VANTOREL_PACKAGE_VERSION ${PROJECT_VERSION}-${VANTOREL_DEBIAN_RELEASE})
set(VANTOREL_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${VANTOREL_DEBIAN_DIR}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${VANTOREL_DEBIAN_DIR}/changelog.Debian.gz
  COMMAND gzip -9nkf ${VANTOREL_DEBIAN_DIR}/changelog.Debian
  DEPENDS ${VANTOREL_DEBIAN_DIR}/changelog.Debian
  COMMENT "Compressing the Debian changelog")
add_custom_target(vantorel-debian-changelog ALL DEPENDS ${VANTOREL_DEBIAN_DIR}/changelog.Debian.gz)
foreach(component ${VANTOREL_PACKAGES})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${VANTOREL_DEBIAN_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vantorel-${component} COMPONENT ${component} EXCLUDE_FROM_ALL)
  # The packages are built by the project, not uploaded to Debian: there is
  # no "intent to package" bug for the first changelog entry to close.
  file(WRITE ${VANTOREL_DEBIAN_DIR}/vantorel-${component}.lintian-overrides
    "# Built and published by the project, not uploaded to Debian: no ITP bug to close.\n"
    "vantorel-${component}: initial-upload-closes-no-bugs\n")
  install(FILES ${VANTOREL_DEBIAN_DIR}/vantorel-${component}.lintian-overrides RENAME vantorel-${component}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME vantorel-cli)
set(CPACK_PACKAGE_VENDOR "vantorel-cli developers")
set(CPACK_PACKAGE_CONTACT "${VANTOREL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTOREL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VANTOREL_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VANTOREL_PACKAGES})
set(CPACK_STRIP_FILES ON)
# Depends: what dpkg-shlibdeps finds each package's own executable linked
# against, plus by hand what it opens at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME vantorel-cli)
# support/openssl_lazy.cpp opens libssl.so.3 and libcrypto.so.3 on first use.
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "libssl3")
set(CPACK_COMPONENT_CLI_DESCRIPTION "command-line client for the 岚桉课堂 course platform
vantorel-cli manages courses, chapters, scenarios, content elements,
training tasks and their conditions on the 岚桉课堂 course-authoring and
classroom platform, uploads media, converts documents, builds container
images and drives lab environments. Every successful command prints one
JSON document on standard output; every failure prints one error line on
standard error and exits with status 1, so scripts and assistants can
rely on it.
This package holds the program, its manual page and the completion
scripts for bash, zsh and fish.")

set(CPACK_DEBIAN_SANDBOX_PACKAGE_NAME vantorel-sandbox)
set(CPACK_COMPONENT_SANDBOX_DESCRIPTION "local stand-in for the 岚桉课堂 course platform
vantorel-sandbox answers the platform's endpoints, its region services,
image builder, object store and messaging service on one local port,
with state kept in SQLite. PDF documents are really converted (poppler),
markdown bundles rendered (libzip, cmark); reviews, builds and lab
resources are jobs whose outcome and timing an administration API sets.
No container or virtual machine is ever started. It lets scripts and
continuous integration run vantorel-cli without the real platform.")

set(CPACK_DEBIAN_MCP_PACKAGE_NAME vantorel-mcp)
set(CPACK_DEBIAN_MCP_PACKAGE_DEPENDS "vantorel-cli (= ${VANTOREL_PACKAGE_VERSION})")
set(CPACK_COMPONENT_MCP_DESCRIPTION "MCP server offering vantorel-cli's commands to AI assistants
vantorel-mcp serves every command of vantorel-cli as a tool over the
Model Context Protocol on standard input and output. Each call runs
vantorel-cli as a child process, without a shell and within a time limit,
with the credentials of the environment or the credentials file; a
read-only mode offers only the tools that change nothing.")
include(CPack)
