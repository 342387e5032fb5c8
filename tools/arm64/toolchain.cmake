# Cross build for aarch64 Linux with Debian's g++-aarch64-linux-gnu; the
# build runs its aarch64 programs (the Python interpreter that FindPython
# queries) through qemu-aarch64 with the arm64 root from tools/arm64/provision.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
