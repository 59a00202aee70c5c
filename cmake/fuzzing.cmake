# A fuzz build (-DVANTREL_BUILD_FUZZERS=ON): every library of the tree is
# built with coverage instrumentation and the sanitizers, so that the fuzz
# targets in fuzz/ link the very module libraries the launcher links.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang: configure with -DCMAKE_CXX_COMPILER=clang++-16")
endif()
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                    -fsanitize=fuzzer-no-link)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only when __cpp_concepts announces C++20
# concepts in full; clang 16 implements what <expected> needs but still
# announces the older value.
add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
