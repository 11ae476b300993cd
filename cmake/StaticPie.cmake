# lumacut_static_pie_runs(RESULT): sets RESULT to ON when a small program
# compiled and linked with this build's own flags (CMAKE_CXX_FLAGS, the
# build type's flags, CMAKE_EXE_LINKER_FLAGS) and -static-pie starts and
# runs. Sanitizers, for one, link that way but die at start. The answer is
# kept in the cache for as long as the compiler and the flags stay the same.
function(lumacut_static_pie_runs result)
	set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
	string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
	string(MD5 key "${CMAKE_CXX_COMPILER}|${CMAKE_CXX_FLAGS}|${CMAKE_CXX_FLAGS_${config}}|${CMAKE_EXE_LINKER_FLAGS}")
	if(NOT "${LUMACUT_STATIC_PIE_KEY}" STREQUAL key)
		file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/static-pie-probe)
		try_run(run_status compiled ${CMAKE_BINARY_DIR}/static-pie-probe
			${CMAKE_CURRENT_FUNCTION_LIST_DIR}/static-pie-probe.cpp
			CMAKE_FLAGS -DCMAKE_POSITION_INDEPENDENT_CODE=ON
			LINK_OPTIONS -static-pie
			CXX_STANDARD 20
			WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/static-pie-probe
			RUN_OUTPUT_VARIABLE output)
		if(NOT compiled)
			set(why "it does not link")
		elseif(NOT run_status STREQUAL "0" OR NOT output STREQUAL "static-pie\n")
			set(why "it does not start and run")
		else()
			set(why "")
		endif()
		set(LUMACUT_STATIC_PIE_KEY ${key} CACHE INTERNAL "compiler and flags the static-PIE probe ran with")
		set(LUMACUT_STATIC_PIE_FAILURE "${why}" CACHE INTERNAL "why a static PIE does not work, or empty")
	endif()
	if(LUMACUT_STATIC_PIE_FAILURE)
		message(STATUS "Linking lumacut dynamically: a static PIE built with these flags fails (${LUMACUT_STATIC_PIE_FAILURE})")
		set(${result} OFF PARENT_SCOPE)
	else()
		set(${result} ON PARENT_SCOPE)
	endif()
endfunction()
