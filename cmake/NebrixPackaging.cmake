# SPDX-License-Identifier: Apache-2.0
# Debian packages of the install components (cmake/NebrixInstall.cmake), made by
# `cpack -G DEB` in a Release build configured with CMAKE_INSTALL_PREFIX=/usr (`make package`):
#   libnebrix1     component runtime: libnebrix.so.1 and the library file it names
#   libnebrix-dev  component dev: headers, libnebrix.so, libnebrix.a, nebrix.pc, the CMake
#                  package
#   nebrix-tools   component tools: the nebrix tool and nebrix(1)
#   gstreamer1.0-nebrix  component gst: the GStreamer plugin (when it is built)
# Versions come from project(... VERSION); library dependencies from dpkg-shlibdeps.

set(NEBRIX_MAINTAINER "Nebrix developers <dev@nebrix.invalid>")
set(NEBRIX_PACKAGE_NAME_runtime libnebrix${PROJECT_VERSION_MAJOR})
set(NEBRIX_PACKAGE_NAME_dev libnebrix-dev)
set(NEBRIX_PACKAGE_NAME_tools nebrix-tools)
set(NEBRIX_PACKAGE_NAME_gst gstreamer1.0-nebrix)

# Each package carries its copyright file and a Debian changelog in its own doc folder.
# The date is the configure time's, or SOURCE_DATE_EPOCH's when that is set.
string(TIMESTAMP NEBRIX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/debian/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  COMMENT "Compressing the Debian changelog" VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(component runtime dev tools gst)
  if(component STREQUAL "tools" AND NOT TARGET nebrix_tool)
    continue()
  endif()
  if(component STREQUAL "gst" AND NOT TARGET gstnebrix)
    continue()
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
                ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NEBRIX_PACKAGE_NAME_${component}}
    COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME nebrix)
set(CPACK_PACKAGE_VENDOR "Nebrix developers")
# The licence, as an SPDX identifier and as its text; the Debian copyright file names it too.
set(CPACK_PACKAGE_LICENSE Apache-2.0)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${NEBRIX_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET nebrix_tool)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(TARGET gstnebrix)
  list(APPEND CPACK_COMPONENTS_ALL gst)
endif()

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NEBRIX_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libnebrix1 declares its library in a shlibs file, so packages built against it depend on
# this version or a later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The extended descriptions start with the same paragraph, which says what the library is.
string(CONCAT NEBRIX_ABOUT
  "Nebrix is the client-side core of an SDK for networked video devices: a C\n"
  "library (written in C++) for the programs that receive what the devices send.\n"
  "It checks and decrypts media frames, reads the I-frame index and the SEI user\n"
  "data that devices put into H.264 and H.265 streams (absolute time, analytics,\n"
  "licence-plate results, on-screen text, lens and pan-tilt-zoom data,\n"
  "watermarks), and runs the device connections: one dispatcher thread, timers,\n"
  "TCP clients and servers, TLS, UDP, the framed net link, logging and a text\n"
  "command dispatcher.\n")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${NEBRIX_PACKAGE_NAME_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader's cache is brought up to date by libc's ldconfig trigger alone: the maintainer
# scripts CPack adds for it are taken out again once the packages are made, so the package
# has none and `apt-get remove` leaves nothing behind.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/NebrixDebScripts.cmake)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "client core library for networked video devices\n${NEBRIX_ABOUT}.\n"
  "This package holds the shared library, libnebrix.so.${PROJECT_VERSION_MAJOR}.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${NEBRIX_PACKAGE_NAME_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${NEBRIX_PACKAGE_NAME_runtime} (= ${PROJECT_VERSION}), libssl-dev")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "client core library for networked video devices - development files\n${NEBRIX_ABOUT}.\n"
  "This package holds the C headers, the static library, the pkg-config file\n"
  "(nebrix) and the CMake package (find_package(Nebrix)).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${NEBRIX_PACKAGE_NAME_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
  "inspect and forge frame files of networked video devices\n"
  "The nebrix tool lists the frames of frame files (headers, encryption state,\n"
  "user-data records), forges frame files and I-frame indexes from JSON\n"
  "descriptions and video streams, extracts the video stream, draws a frame's\n"
  "picture with its analytics, queries I-frame indexes, and prints, sends or\n"
  "echoes net link packets over TCP and TLS.\n"
  ".\n"
  "It is built on libnebrix, the client-side core library of an SDK for networked\n"
  "video devices; this package holds the tool and its manual page, nebrix(1).")

set(CPACK_DEBIAN_GST_PACKAGE_NAME ${NEBRIX_PACKAGE_NAME_gst})
set(CPACK_DEBIAN_GST_PACKAGE_SECTION video)
# The plugin links libnebrix.so.1 from this build, which no installed package provides
# yet: dpkg-shlibdeps finds it here and the dependency on it is named by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_GST_PACKAGE_DEPENDS "${NEBRIX_PACKAGE_NAME_runtime} (>= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_GST_DESCRIPTION
  "GStreamer elements for frames of networked video devices\n"
  "The nebrix GStreamer plugin reads the frame files and live streams of networked\n"
  "video devices: nebrixdemux decrypts the frames, removes the user-data\n"
  "containers and puts out H.264 or H.265 access units with the records (time,\n"
  "regions, plates and the rest) as metadata; a typefinder lets decodebin and\n"
  "gst-play-1.0 open frame files; nebrixoverlay draws the regions, plates and\n"
  "time on the decoded picture.\n"
  ".\n"
  "It is built on libnebrix, the client-side core library of an SDK for networked\n"
  "video devices.")

include(CPack)
