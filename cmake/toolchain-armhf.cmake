# 32-bit ARM Linux (armhf) with Debian's cross compiler and the multiarch
# armhf builds of the libraries; tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KESTRUNE_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KESTRUNE_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRUNE_ARMHF_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KESTRUNE_ARMHF_TRIPLE})

# Libraries and packages of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH / /usr/local)

# pkg-config must not fall back to the native .pc files. /usr/local holds the
# armhf link files of yaml-cpp (scripts/install-deps-armhf).
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/local/lib/${KESTRUNE_ARMHF_TRIPLE}/pkgconfig:/usr/lib/${KESTRUNE_ARMHF_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# -L alone lets the loader mix the cross toolchain's glibc with the multiarch
# one, which crashes threaded programs in pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-arm -L /usr/${KESTRUNE_ARMHF_TRIPLE} -E LD_LIBRARY_PATH=/usr/${KESTRUNE_ARMHF_TRIPLE}/lib)
