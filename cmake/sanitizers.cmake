# VANTREL_SANITIZE=address,undefined (for example) builds everything with those sanitizers.
set(VANTREL_SANITIZE "" CACHE STRING "Comma-separated sanitizers to build with (address, undefined, ...)")
if(NOT VANTREL_SANITIZE STREQUAL "")
  add_compile_options(-fsanitize=${VANTREL_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VANTREL_SANITIZE})
endif()
