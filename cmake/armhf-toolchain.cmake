# Cross-build for 32-bit ARM boards (ARMv7, hard float: Debian's armhf) with
# Debian's cross compiler and the multiarch :armhf development packages, which
# live beside the host's own under /usr/lib/arm-linux-gnueabihf, so no sysroot.
# Test binaries run through qemu-arm. It finds the ARM loader and libraries
# under their multiarch paths by itself; "-L /" would make it mix the host's C
# library with the ARM one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm)

# CMAKE_LIBRARY_ARCHITECTURE makes find_package and find_library look in the
# ARM directories; programs (pkg-config, openssl, curl) stay the host's, and
# pkg-config reads only the ARM .pc files.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
