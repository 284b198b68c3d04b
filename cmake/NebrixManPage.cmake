# SPDX-License-Identifier: Apache-2.0
# nebrix(1): made from the tool's own --help output with help2man (docs/make-manpage.sh)
# whenever the tool is rebuilt, so the page cannot fall behind its options; installed
# compressed with the tool (component tools). Without help2man the page is left out.
if(NOT TARGET nebrix_tool)
  return()
endif()
find_program(NEBRIX_HELP2MAN help2man)
if(NOT NEBRIX_HELP2MAN)
  message(STATUS "help2man not found: building without the manual page nebrix(1)")
  return()
endif()

set(NEBRIX_MANPAGE ${PROJECT_BINARY_DIR}/docs/nebrix.1)
add_custom_command(OUTPUT ${NEBRIX_MANPAGE} ${NEBRIX_MANPAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
  COMMAND ${PROJECT_SOURCE_DIR}/docs/make-manpage.sh $<TARGET_FILE:nebrix_tool>
          ${PROJECT_SOURCE_DIR}/docs/nebrix.h2m ${NEBRIX_MANPAGE} ${NEBRIX_HELP2MAN}
  COMMAND gzip -9nf -k ${NEBRIX_MANPAGE}
  DEPENDS nebrix_tool ${PROJECT_SOURCE_DIR}/docs/make-manpage.sh
          ${PROJECT_SOURCE_DIR}/docs/nebrix.h2m
  COMMENT "Writing the manual page nebrix(1) from the tool's --help"
  VERBATIM)
add_custom_target(manpage ALL DEPENDS ${NEBRIX_MANPAGE}.gz)
install(FILES ${NEBRIX_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
