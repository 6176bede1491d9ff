# Cross-build for every 32-bit Raspberry Pi, the ARMv6 boards (Pi Zero, Pi 1)
# included: Debian's armhf libraries need ARMv7, so the program is built with
# Debian's armel cross compiler (ARMv5TE, soft float) and linked fully
# statically. It then needs no library of the board, and the one binary goes
# into the armhf package. The armel libraries it links come unpacked from
# Debian's packages by scripts/armel-sysroot (scripts/setup --armhf runs it).
# Test binaries run through qemu-arm; QEMU_CPU in the environment picks the
# processor it emulates (arm1176 for the Pi 1, cortex-a7 for the Pi 2).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm)

get_filename_component(kestrava_armel_sysroot "${CMAKE_CURRENT_LIST_DIR}/../build-sysroot/armel"
                       ABSOLUTE)
if(NOT EXISTS "${kestrava_armel_sysroot}/.packages")
  message(FATAL_ERROR "The armel libraries are missing in ${kestrava_armel_sysroot}: "
                      "run scripts/setup --armhf (or scripts/armel-sysroot)")
endif()

# Libraries, headers and CMake package files only from the unpacked armel
# packages and the cross compiler's own directory; programs (pkg-config,
# openssl, curl) stay the host's.
set(CMAKE_FIND_ROOT_PATH "${kestrava_armel_sysroot}" /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS ON)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${kestrava_armel_sysroot}")
set(ENV{PKG_CONFIG_LIBDIR} "${kestrava_armel_sysroot}/usr/lib/arm-linux-gnueabi/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# The compiler knows only its own directory; OpenSSL's configuration header
# lies under the multiarch include path.
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      "${kestrava_armel_sysroot}/usr/include/arm-linux-gnueabi"
      "${kestrava_armel_sysroot}/usr/include")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# 64-bit file offsets and inode numbers: without them readdir() fails with
# EOVERFLOW on file systems whose directory cookies exceed 32 bits (a 64-bit
# kernel, qemu on a 64-bit host), and files over 2 GiB cannot be served.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
# Everything is built by this one compiler, so GCC's notes on an ARM calling
# convention that changed in GCC 7 concern nothing here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -D_FILE_OFFSET_BITS=64")
# ARMv5TE has no 64-bit atomic instructions: libatomic does them (through the
# kernel's helpers, which every ARM Linux provides).
set(CMAKE_C_STANDARD_LIBRARIES "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")
