# On a UTF-8 terminal and in the C locale (a fresh system has no LANG),
# where man renders for a device without Japanese.
foreach(device utf8 ascii)
	execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${GROFF} -man -T${device} -ww -z ${PAGE}
		RESULT_VARIABLE status ERROR_VARIABLE warnings)
	if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
		message(FATAL_ERROR "groff -T${device}: ${status}\n${warnings}")
	endif()
endforeach()
file(STRINGS ${PAGE} title REGEX "^\\.TH ")
if(NOT title MATCHES "\"lumacut ${VERSION}\"")
	message(FATAL_ERROR "the man page's title line names another version: ${title}")
endif()
