# Cross build for 64-bit Arm on an amd64 Debian machine:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
# Debian's cross compiler (crossbuild-essential-arm64) and the :arm64
# multiarch development packages, which install beside the host's under
# /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu, so the
# system root stays "/" (scripts/install-deps arm64 installs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Library, config-file and pkg-config look-ups take the arm64 folders, not
# the host's /usr/lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# Tools that run during the build (protoc) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# ctest runs the unit tests through the emulator; without it they could only
# run where binfmt_misc hands aarch64 programs to qemu.
find_program(QUILLON_QEMU_AARCH64 qemu-aarch64-static)
if(QUILLON_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLON_QEMU_AARCH64})
endif()

# CPack would otherwise label the package with the build machine's
# architecture (dpkg --print-architecture).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
