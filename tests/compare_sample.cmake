# EMULATOR runs programs of a cross build (Wine); empty for a native one.
execute_process(COMMAND ${EMULATOR} ${GENERATOR} ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
	message(FATAL_ERROR "make_sample failed: ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE differ)
if(differ)
	message(FATAL_ERROR "${EXPECTED} differs from what make_sample writes; regenerate it with make_sample")
endif()
