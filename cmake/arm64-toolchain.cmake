# Cross-build for 64-bit ARM boards (Debian's arm64, 64-bit Raspberry Pi OS)
# with Debian's cross compiler and the multiarch :arm64 development packages,
# which live beside the host's own under /usr/lib/aarch64-linux-gnu, so no
# sysroot. Test binaries run through qemu-aarch64, which finds the ARM loader
# and libraries under their multiarch paths by itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)

# CMAKE_LIBRARY_ARCHITECTURE makes find_package and find_library look in the
# ARM directories; programs (pkg-config, openssl, curl) stay the host's, and
# pkg-config reads only the ARM .pc files.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The same floating-point results as on the other machines: this compiler
# would otherwise fuse multiplications and additions, which rounds differently
# (the bearing between two identical places came out as 180° instead of 0°).
set(CMAKE_C_FLAGS_INIT -ffp-contract=off)
set(CMAKE_CXX_FLAGS_INIT -ffp-contract=off)
