# 32-bit ARM hard-float at Debian armhf's baseline: ARMv7-A, VFPv3-D16, Thumb-2 (the
# cross compiler's defaults, spelled out). The block kernel for processors with VFPv4
# and NEON is compiled with its own flags and chosen at run time. Tests run under
# qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The cross C library's loader must load the cross C library: with the same
# architecture's multiarch packages installed too (for cross-building the tools), the
# host's loader cache would otherwise hand it that other build of the C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
set(VELMORA_EXPECTED_MACHINE "ARM")
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config)
