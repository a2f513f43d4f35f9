# The board build: 32-bit ARM (armhf) with Debian's cross toolchain against Debian's
# armhf libraries installed next to the amd64 ones (multiarch, no sysroot).
# scripts/install-deps.sh armhf installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# 64-bit file offsets: without them stat() fails on files of 2 GiB and more (a
# recording) and readdir() fails with EOVERFLOW on ext4's 64-bit directory cookies.
# time_t stays 32-bit: Debian's armhf libraries of this release (rabbitmq-c's
# struct timeval, OpenSSL) are built with it.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# Runtime-only armhf libraries get their link names and pkg-config files here.
set(QOR_ARMHF_EXTRA "/opt/qor-armhf" CACHE PATH "Link names and pkg-config files for armhf runtime-only libraries")

# pkg-config sees only armhf packages.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig:${QOR_ARMHF_EXTRA}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${QOR_ARMHF_EXTRA}/lib -Wl,-rpath-link,${QOR_ARMHF_EXTRA}/lib")
endforeach()

# Libraries and headers from the armhf multiarch folders, programs from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# Test programs run under qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu-armhf.sh")

# Debian's armhf OpenCV image codecs cannot be installed next to the amd64 ones.
set(QOR_OPENCV_IMGCODECS OFF CACHE BOOL "" FORCE)
