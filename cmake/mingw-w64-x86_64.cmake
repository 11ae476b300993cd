# Cross-build lumacut.exe for 64-bit Windows with Debian's MinGW-w64
# (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake
# With Wine installed, ctest in that folder runs the tests through it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained file: libgcc, libstdc++ and winpthread linked in, so the
# tool runs on a bare Windows machine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine's loader sits at a fixed address below 2 GiB, and Linux puts a 64-bit
# program's heap anywhere in the gigabyte after it: about one start in a
# thousand, the heap covers the page Windows keeps for the shared user data
# (0x7ffe0000), and the new process dies before it runs ("failed to map the
# shared user data", CreateProcess error 1359). Started without address
# randomization, Wine and every process it starts keep the heap right after
# the loader.
find_program(LUMACUT_WINE NAMES wine wine64)
find_program(LUMACUT_SETARCH setarch)
if(LUMACUT_WINE)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMACUT_WINE})
	if(LUMACUT_SETARCH)
		execute_process(COMMAND ${LUMACUT_SETARCH} -R true RESULT_VARIABLE norandom_status
			OUTPUT_QUIET ERROR_QUIET)
		if(norandom_status EQUAL 0)
			set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMACUT_SETARCH} -R ${LUMACUT_WINE})
		endif()
	endif()
endif()
