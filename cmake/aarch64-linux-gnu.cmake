# Cross build for 64-bit ARM Linux (glibc), with Debian's aarch64-linux-gnu-g++ unless
# CMAKE_CXX_COMPILER names another compiler for that target (the wheel's Zig).
#
# MARLUNE_ARM64_SYSROOT (cache or environment; default the one tools/arm64root makes) is an
# arm64 Debian file system with libpython3.14-dev unpacked: the module's extension suffix
# and pyconfig.h come from there. The interpreter CMake finds is the build machine's, which
# only runs build steps.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
endif()
# CMake guesses the target's binutils from a GNU cross compiler's name only; the release
# install strips with them.
find_program(CMAKE_STRIP NAMES aarch64-linux-gnu-strip llvm-strip REQUIRED)
find_program(CMAKE_OBJCOPY NAMES aarch64-linux-gnu-objcopy llvm-objcopy)

if(NOT MARLUNE_ARM64_SYSROOT)
  if(DEFINED ENV{MARLUNE_ARM64_SYSROOT})
    set(MARLUNE_ARM64_SYSROOT "$ENV{MARLUNE_ARM64_SYSROOT}")
  else()
    # the file system tools/arm64root makes for this checkout's package list
    execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../tools/arm64root" path
                    OUTPUT_VARIABLE MARLUNE_ARM64_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _sysroot_status)
    if(NOT _sysroot_status EQUAL 0 OR NOT IS_DIRECTORY "${MARLUNE_ARM64_SYSROOT}")
      message(FATAL_ERROR "no arm64 file system: run tools/arm64root ensure, or set MARLUNE_ARM64_SYSROOT")
    endif()
  endif()
endif()
set(MARLUNE_ARM64_SYSROOT "${MARLUNE_ARM64_SYSROOT}" CACHE PATH "arm64 file system with libpython3.14-dev")
# try_compile projects read this file again, without the cache
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MARLUNE_ARM64_SYSROOT)

file(GLOB _pyconfig_dirs LIST_DIRECTORIES true "${MARLUNE_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu/python3.*")
list(LENGTH _pyconfig_dirs _pyconfig_count)
if(NOT _pyconfig_count EQUAL 1)
  message(FATAL_ERROR "no single arm64 pyconfig.h in ${MARLUNE_ARM64_SYSROOT} (tools/arm64root ensure makes it)")
endif()
get_filename_component(_python "${_pyconfig_dirs}" NAME)
string(REPLACE "python3." "" _minor "${_python}")
# What Python.h needs: the headers (the same on every architecture) and the arm64 pyconfig.h,
# which Debian's reaches as <aarch64-linux-gnu/python3.X/pyconfig.h>. Only that one folder
# joins the search path: the sysroot's whole usr/include would shadow the compiler's libc.
set(Python_INCLUDE_DIR "${MARLUNE_ARM64_SYSROOT}/usr/include/${_python}" CACHE PATH "")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${MARLUNE_ARM64_SYSROOT}/.marlune/include")
# read by CMakeLists.txt once FindPython has given the build machine's suffix
set(MARLUNE_TARGET_SOABI "cpython-3${_minor}-aarch64-linux-gnu" CACHE STRING "extension suffix of the target")

# Nothing of the build machine's is searched for libraries or headers.
set(CMAKE_FIND_ROOT_PATH "${MARLUNE_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
