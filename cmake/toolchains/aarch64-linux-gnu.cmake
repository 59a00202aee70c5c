# Cross-compiles for Linux on 64-bit Arm from a Debian x86-64 host with the
# multiarch :arm64 libraries installed (dpkg --add-architecture arm64):
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Tests and test discovery run the arm64 binaries through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_triplet aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triplet})

# The arm64 libraries live beside the host's in /usr/lib/aarch64-linux-gnu,
# so /usr stays a search prefix; the host's own library directories are cut
# out so that no find_library or package config can land on an x86-64 file.
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu
  /lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake
  /usr/lib/x86_64-linux-gnu/pkgconfig
  /usr/local/lib/x86_64-linux-gnu)
# Programs (the compiler aside) run on the host; everything else is arm64.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The host's pkg-config reports x86-64 directories, which FindOpenSSL and
# FindGTest take as hints ahead of their own search: point it at the arm64
# .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_triplet}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# CTest and gtest_discover_tests start the test binaries through this. The
# dynamic loader and the libraries must come from one and the same glibc
# build: with the multiarch libc6:arm64 installed, its loader is
# /lib/ld-linux-aarch64.so.1 and the libraries are found the ordinary way.
# Only without it does qemu take the cross toolchain's copy as its root (-L);
# that copy must not be mixed with libc6:arm64, whose Debian revision
# usually differs (a child then hangs in fork).
find_program(VANTREL_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(VANTREL_QEMU_AARCH64)
  if(EXISTS /lib/ld-linux-aarch64.so.1)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTREL_QEMU_AARCH64})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTREL_QEMU_AARCH64} -L /usr/${_triplet})
  endif()
endif()
