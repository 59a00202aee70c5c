# The Debian package, built by CPack's DEB generator in a tree configured with
# -DVANTREL_DEBIAN_PACKAGE=ON (scripts/package.sh builds and checks it for
# amd64 and arm64).
#
# Version: the launcher's own, VANTREL_LAUNCHER_VERSION (0.8.1-1), from the
# top entry of packaging/debian/changelog (cmake/launcher-version.cmake).
set(_debian ${PROJECT_SOURCE_DIR}/packaging/debian)

# The maintainer is the one who signed the top entry.
file(STRINGS ${_debian}/changelog _signature REGEX "^ -- " LIMIT_COUNT 1)
if(NOT _signature MATCHES "^ -- (.+ <[^>]+>)  ")
  message(FATAL_ERROR "packaging/debian/changelog's top entry has no ' -- Name <address>  date' line")
endif()
set(_maintainer ${CMAKE_MATCH_1})

# Debian's documents of the package. A non-native package (its version has a
# revision) carries its changelog as changelog.Debian.gz.
set(_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND gzip -9n -c ${_debian}/changelog > ${_changelog}
  DEPENDS ${_debian}/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(package-changelog ALL DEPENDS ${_changelog})
install(FILES ${_debian}/copyright ${_changelog} DESTINATION share/doc/vantrel)
install(FILES ${_debian}/lintian-overrides DESTINATION share/lintian/overrides RENAME vantrel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_VERSION ${VANTREL_PINNED_RELEASE})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VANTREL_PACKAGE_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The target's architecture, not the build machine's: the arm64 package is
# cross-built on amd64.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VANTREL_PROCESSOR_WORD})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${_maintainer})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/Brevicor/vantrel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher for the vantrel tool, pinned to release ${VANTREL_PINNED_RELEASE}")
# The extended description as it shows in the control file; its lines stay
# within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "\
The launcher is what runs when you type vantrel. It keeps release ${VANTREL_PINNED_RELEASE}
of the native vantrel tool in a per-user package cache and hands its process
over to it, so the tool keeps the process, the standard streams, the
environment and its exit status.

When the cached release is missing or unusable, the launcher downloads it
over HTTPS only, checks it against the release's SHA-256 manifest, extracts
it under hard size limits, test-runs it, and publishes it into the cache
crash-safely, under a lock shared by every launcher of the user.")
# The C library's version comes from the binary's symbols (dpkg-shlibdeps).
# libcurl, libcrypto and ISA-L are opened with dlopen on the first download,
# digest or extraction, which no scan of the binary can see, so they are
# named here. Without ISA-L the launcher inflates with zlib (linked in), only
# slower, so it is recommended rather than required. The package build needs
# ISA-L's header, since a build without it inflates with zlib alone.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libssl3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libisal2")
if(NOT VANTREL_USE_ISAL OR NOT ISAL_INCLUDE_DIR)
  message(FATAL_ERROR "the Debian package needs ISA-L's header: install libisal-dev")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
