# Cross-builds the Windows programs and libhalvo.dll with Debian's mingw-w64.
# The posix thread model is the one whose libstdc++ has std::thread and
# std::mutex; the win32 model's lacks them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALVO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVO_MINGW_TRIPLET}-windres)

# Target libraries come from the mingw sysroot only; programs (and
# header-only packages' CMake files, see the simulated driver) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${HALVO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A Windows machine has no libgcc, libstdc++ or winpthread DLLs: link them
# in, so the programs need only the system's DLLs and libhalvo.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Header-only packages from the host (see that folder for why not their own
# CMake files).
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-nlohmann_json)
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-CLI11)
