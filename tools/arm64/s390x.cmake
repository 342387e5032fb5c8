# A big-endian target (Debian's g++-s390x-linux-gnu), used only to check that
# configuring vornide for it fails with a clear message: the word-at-a-time
# code reads words in little-endian lane order.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
