# Run by CPack before it builds the package: strips the staged programs the
# way Debian's dh_strip does, so no symbol table, .comment or .note section
# is shipped.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program IN LISTS programs)
	execute_process(COMMAND strip --remove-section=.comment --remove-section=.note --strip-unneeded
		"${program}" RESULT_VARIABLE status)
	if(NOT status EQUAL 0)
		message(FATAL_ERROR "cannot strip ${program}")
	endif()
endforeach()
