# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu, against the arm64 GMP
# and GoogleTest of multiarch (libgmp-dev:arm64, libgtest-dev:arm64):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# With qemu-user installed, the tests' binaries run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and headers of the target only; programs (pkg-config) of the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The build machine's pkg-config, reading the arm64 .pc files alone.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

find_program(DMCHECK_QEMU_AARCH64 qemu-aarch64)
if(DMCHECK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DMCHECK_QEMU_AARCH64})
endif()
