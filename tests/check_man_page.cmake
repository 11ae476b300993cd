execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${PAGE}
	RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
	message(FATAL_ERROR "groff: ${status}\n${warnings}")
endif()
file(STRINGS ${PAGE} title REGEX "^\\.TH ")
if(NOT title MATCHES "\"lumacut ${VERSION}\"")
	message(FATAL_ERROR "the man page's title line names another version: ${title}")
endif()
