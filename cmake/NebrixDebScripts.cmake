# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS): takes out of
# each package the postinst and postrm that CPack writes for a shared library in /usr/lib,
# which only call ldconfig. The libc trigger the package activates (cmake/debian/triggers)
# already updates the loader's cache, and a postrm keeps a removed package in dpkg's
# "config-files" state until it is purged. Scripts with anything else in them are kept.
# CPACK_PACKAGE_FILES: the packages made.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(root "${deb}.tree")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${root}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()
  set(changed FALSE)
  foreach(script postinst postrm)
    set(path "${root}/DEBIAN/${script}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(READ "${path}" text)
    # CPack's text: "#!/bin/sh", "set -e", then ldconfig under one `if` on the action.
    string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
    if(text MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then ldconfig fi ?$")
      file(REMOVE "${path}")
      set(changed TRUE)
    endif()
  endforeach()
  if(changed)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${root}" "${deb}"
      OUTPUT_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
    endif()
    get_filename_component(name "${deb}" NAME)
    message(STATUS "${name}: CPack's ldconfig postinst and postrm left out")
  endif()
  file(REMOVE_RECURSE "${root}")
endforeach()
