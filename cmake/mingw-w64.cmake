# Cross-compiling the Windows agent on Debian with MinGW-w64 (POSIX threading model, which
# std::thread and std::mutex need), linked statically so the .exe needs no MinGW DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QVX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QVX_MINGW_TRIPLET}-windres)

# {fmt} and Boost are used header-only. The cross compiler must see their headers but no
# other Linux header, so it gets a directory that holds nothing but links to those two.
set(QVX_CROSS_INCLUDE ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${QVX_CROSS_INCLUDE}/include)
foreach(lib boost fmt)
  if(NOT EXISTS ${QVX_CROSS_INCLUDE}/include/${lib})
    file(CREATE_LINK /usr/include/${lib} ${QVX_CROSS_INCLUDE}/include/${lib} SYMBOLIC)
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${QVX_MINGW_TRIPLET} ${QVX_CROSS_INCLUDE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
