# The launcher's own version, "<pinned native release>-<launcher revision>",
# for example 0.8.1-1: the top entry of packaging/debian/changelog, which the
# binary names in its trace and update notice and the Debian package takes
# as its version, so that the two always agree. The first part must equal
# the release the launcher pins, so moving the pin cannot ship without a
# changelog entry for it. The revision counts launcher releases that pin the
# same native release and starts again at 1 with a new pin.
set(_identity ${PROJECT_SOURCE_DIR}/src/release/identity.h)
set(_changelog_source ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_identity} ${_changelog_source})

file(STRINGS ${_identity} _pin REGEX "pinnedReleaseVersion\\[\\] = \"")
if(NOT _pin MATCHES "\"([^\"]+)\"")
  message(FATAL_ERROR "cannot read the pinned release version from src/release/identity.h")
endif()
set(VANTREL_PINNED_RELEASE ${CMAKE_MATCH_1})

file(STRINGS ${_changelog_source} _entry_line LIMIT_COUNT 1)
if(NOT _entry_line MATCHES "^vantrel \\(([0-9][0-9.]*)-([1-9][0-9]*)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog must start with 'vantrel (<release>-<revision>) ...', got '${_entry_line}'")
endif()
set(_upstream ${CMAKE_MATCH_1})
set(VANTREL_PACKAGE_REVISION ${CMAKE_MATCH_2})
if(NOT _upstream STREQUAL VANTREL_PINNED_RELEASE)
  message(FATAL_ERROR "packaging/debian/changelog's top entry is for release ${_upstream}, but the launcher pins "
                      "${VANTREL_PINNED_RELEASE}: add an entry 'vantrel (${VANTREL_PINNED_RELEASE}-1)'")
endif()
set(VANTREL_LAUNCHER_VERSION ${VANTREL_PINNED_RELEASE}-${VANTREL_PACKAGE_REVISION})
