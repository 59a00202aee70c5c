# Writes the header that names the source revision the launcher is built
# from: git's abbreviated commit of SOURCE_DIR, with "-modified" when tracked
# files differ from it, or "unknown" outside a git checkout of this tree (a
# source tarball, a tree without git). Run at every build, so that a commit
# made after configuring shows; the header is rewritten only when its text
# changes, which leaves an unchanged build untouched.
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> -P cmake/source-revision.cmake
set(_revision unknown)
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --show-toplevel --short=12 HEAD
                OUTPUT_VARIABLE _answer RESULT_VARIABLE _failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _failed)
  string(REPLACE "\n" ";" _answer "${_answer}")
  list(GET _answer 0 _top)
  list(GET _answer 1 _commit)
  # A tarball unpacked inside another checkout is not that checkout's commit.
  file(REAL_PATH ${SOURCE_DIR} _source)
  file(REAL_PATH ${_top} _top)
  if(_top STREQUAL _source AND _commit MATCHES "^[0-9a-f]+$")
    set(_revision ${_commit})
    execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE _changes RESULT_VARIABLE _failed ERROR_QUIET)
    if(_failed OR NOT _changes STREQUAL "")
      string(APPEND _revision "-modified")
    endif()
  endif()
endif()
set(_text "// Generated at build time by cmake/source-revision.cmake; do not edit.
#pragma once

namespace vantrel::build {
inline constexpr const char kSourceRevision[] = \"${_revision}\";
}  // namespace vantrel::build
")
set(_old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUTPUT} "${_text}")
endif()
