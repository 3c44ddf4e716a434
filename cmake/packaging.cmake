# Packages made by CPack from the install components (cmake/install.cmake):
#   Linux    three .debs: libvemtcpip1 (runtime), libvemtcpip-dev (development),
#            vemtcp (tool); configure with -DCMAKE_INSTALL_PREFIX=/usr for
#            Debian's paths, then `cpack -G DEB`
#   Windows  one zip, vemtcpip-VERSION-win32.zip, with everything installed:
#            the SDK of the DLL
# Files are stripped; build Release for the packages hosts take.
set(CPACK_PACKAGE_NAME vemtcpip)
set(CPACK_PACKAGE_VENDOR "the vemtcpip developers")
set(CPACK_PACKAGE_CONTACT "the vemtcpip developers" CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vemtcpip-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development tool)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # The C and C++ runtimes the library needs, as dpkg-shlibdeps reads them off the files.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # vemtcp's own library is found in the build (src/), its package named by the component's DEPENDS.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)

  # Each description follows the summary line, CPACK_PACKAGE_DESCRIPTION_SUMMARY.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvemtcpip${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "The shared library libvemtcpip.so.${PROJECT_VERSION_MAJOR}: a host application talks to weighing and label scales on a local network through it, as a client or as a server.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvemtcpip-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Development files: the header, the CMake package, vemtcpip.pc and the manual pages.")
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME vemtcp)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_TOOL_DESCRIPTION "vemtcp, the command-line tool: the demo, simulated scales, probe, send and listen through the library.")
endif()

include(CPack)

if(NOT WIN32)
  cpack_add_component(runtime DISPLAY_NAME "Shared library")
  cpack_add_component(development DISPLAY_NAME "Development files" DEPENDS runtime)
  cpack_add_component(tool DISPLAY_NAME "vemtcp" DEPENDS runtime)
endif()
