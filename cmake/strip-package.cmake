# Run by CPack before it builds the package: strips the staged programs the
# way Debian's dh_strip does, so no symbol table, .comment or .note section
# is shipped.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program IN LISTS programs)
	# A script (lumacut-plot) has nothing to strip.
	file(READ "${program}" magic LIMIT 4 HEX)
	if(NOT magic STREQUAL "7f454c46")
		continue()
	endif()
	execute_process(COMMAND strip --remove-section=.comment --remove-section=.note --strip-unneeded
		"${program}" RESULT_VARIABLE status)
	if(NOT status EQUAL 0)
		message(FATAL_ERROR "cannot strip ${program}")
	endif()
endforeach()
