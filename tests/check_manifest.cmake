# The Windows executable carries the manifest that makes it long-path aware.
file(STRINGS "${EXE}" found REGEX "<ws2:longPathAware>true</ws2:longPathAware>")
if(NOT found)
	message(FATAL_ERROR "${EXE} carries no longPathAware manifest")
endif()
