# 64-bit ARM, the default ARMv8-A. Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Instruction scheduling for the Cortex-A72: of the tunings tried it leaves the fewest
# cycles a frame on the A53, A55 and A72 pipeline models alike (bench/README.md); it
# changes the order of instructions, never the arithmetic.
set(CMAKE_C_FLAGS_INIT "-mtune=cortex-a72")
set(CMAKE_CXX_FLAGS_INIT "-mtune=cortex-a72")
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The cross C library's loader must load the cross C library: with the same
# architecture's multiarch packages installed too (for cross-building the tools), the
# host's loader cache would otherwise hand it that other build of the C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
set(VELMORA_EXPECTED_MACHINE "AArch64")
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)
