# Install rules and the Debian package (cpack -G DEB in the build folder).
# Man pages are installed gzipped, with the changelog and the copyright file
# Debian policy asks for under share/doc/lumacut.
include(GNUInstallDirs)

set(LUMACUT_MAINTAINER "lumacut maintainers <maintainers@example.org>" CACHE STRING
	"Maintainer named in the Debian package")

install(TARGETS lumacut lumacut-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# lumacut-plot runs the lumacut installed beside it.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/src/app/plot/lumacut-plot DESTINATION ${CMAKE_INSTALL_BINDIR})

# gzip -9n: the best compression, and no name or time stamp in the file, so
# the package builds the same twice.
find_program(GZIP gzip)
set(pages lumacut.1 lumacut-batch.1 lumacut-plot.1)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
set(docs ${PROJECT_BINARY_DIR}/changelog)
if(GZIP)
	set(gzipped)
	foreach(file IN LISTS pages docs)
		get_filename_component(name ${file} NAME)
		if(IS_ABSOLUTE ${file})
			set(source ${file})
		else()
			set(source ${PROJECT_SOURCE_DIR}/doc/${file})
		endif()
		add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${name}.gz
			COMMAND ${GZIP} -9nc ${source} > ${PROJECT_BINARY_DIR}/${name}.gz
			DEPENDS ${source} VERBATIM)
		list(APPEND gzipped ${PROJECT_BINARY_DIR}/${name}.gz)
	endforeach()
	add_custom_target(lumacut_docs ALL DEPENDS ${gzipped})
	list(TRANSFORM pages PREPEND ${PROJECT_BINARY_DIR}/)
	list(TRANSFORM pages APPEND .gz)
	set(docs ${PROJECT_BINARY_DIR}/changelog.gz)
else()
	list(TRANSFORM pages PREPEND ${PROJECT_SOURCE_DIR}/doc/)
endif()
install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${docs} ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME lumacut)
set(CPACK_PACKAGE_VENDOR lumacut)
set(CPACK_PACKAGE_CONTACT "${LUMACUT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gray-value line profiles from 24-bit bitmaps")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "lumacut reads a 24-bit Windows bitmap, prints its file header and
information header field by field, cuts one whole column or row and writes
each pixel's 8-bit gray value, weighed in binary64 and truncated, to a text
file, one value per line with CR LF line ends. The result is byte-exact on
every machine, and malformed bitmaps get one clear message, never a crash.
lumacut-batch runs many such cuts in one process, in parallel, and
lumacut-plot draws a profile beside the bitmap it was cut from.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMACUT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# lumacut-plot draws with gnuplot; lumacut itself needs nothing of it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnuplot-nox)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip-package.cmake)
set(CPACK_GENERATOR DEB)
include(CPack)
