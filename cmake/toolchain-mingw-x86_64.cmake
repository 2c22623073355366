# Cross toolchain for 64-bit Windows: Debian's mingw-w64 compilers with the posix thread model.
# Every program and DLL is linked statically against libgcc, libstdc++ and winpthreads, so it
# needs nothing beside the Windows system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/QvMingwCommon.cmake)
