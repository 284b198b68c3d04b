# SPDX-License-Identifier: Apache-2.0
include(CMakePackageConfigHelpers)

# Install components, one per Debian package (cmake/NebrixPackaging.cmake):
#   runtime  libnebrix1      the shared library under its SONAME
#   dev      libnebrix-dev   headers, libnebrix.so, the static library, pkg-config, CMake
#   tools    nebrix-tools    the nebrix tool and its manual page
# The unversioned libnebrix.so only serves linking, so it goes with the headers.
install(TARGETS nebrix EXPORT NebrixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/nebrix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT NebrixTargets NAMESPACE Nebrix::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nebrix COMPONENT dev)

configure_package_config_file(cmake/NebrixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/NebrixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nebrix)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/NebrixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/NebrixConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/NebrixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nebrix COMPONENT dev)

# Relative to the .pc file, so the installed tree can be moved (or installed with --prefix).
file(RELATIVE_PATH NEBRIX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" NEBRIX_PC_TO_PREFIX "${NEBRIX_PC_TO_PREFIX}")
configure_file(cmake/nebrix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/nebrix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nebrix.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
