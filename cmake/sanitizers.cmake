# VANTREL_SANITIZE=address,undefined (for example) builds everything with those
# sanitizers. Every finding ends the process (no recovery), so that a test
# sees it as a failure instead of a line in a log nobody reads. The tests get
# VANTREL_TEST_SANITIZED=1, so that the few whose state a sanitizer's runtime
# cannot live in (an address-space limit below its shadow memory) skip and
# say why.
set(VANTREL_SANITIZE "" CACHE STRING "Comma-separated sanitizers to build with (address, undefined, ...)")
if(NOT VANTREL_SANITIZE STREQUAL "")
  add_compile_options(-fsanitize=${VANTREL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VANTREL_SANITIZE} -fno-sanitize-recover=all)
  # GCC's flow analysis sees through the sanitizers' checks badly and warns
  # of uninitialised values in the standard library's own code (<regex>);
  # the build without sanitizers keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  set(VANTREL_SANITIZED 1)
else()
  set(VANTREL_SANITIZED 0)
endif()
