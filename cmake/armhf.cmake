# armhf.cmake - cross toolchain for 32-bit ARM (Debian armhf) with Debian's cross compilers and :armhf libraries.
# Binaries for tests run under qemu-user; binfmt is not assumed, so the emulator is named explicitly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Host tools from the build machine, libraries and headers never from the amd64 folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")

# -L / makes qemu take the armhf loader and libraries from their multiarch folders
# (-L /usr/arm-linux-gnueabihf would mix two C libraries).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)

# 64-bit file offsets and inode numbers: without them readdir and stat fail with EOVERFLOW on large
# files and file systems, and under qemu-user readdir fails on every ext4 directory (its 64-bit hash
# cookies). None of the libraries' interfaces use off_t, ino_t or struct stat. time_t stays 32 bits:
# Debian 12's armhf libraries are built with it.
# GCC's notes about the parameter-passing ABI change of GCC 7 are noise here.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
