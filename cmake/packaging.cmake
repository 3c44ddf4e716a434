# Packages made by CPack from the install components (cmake/install.cmake):
#   Linux    three .debs: libvemtcpip1 (runtime), libvemtcpip-dev (development),
#            vemtcp (tool); configure with -DCMAKE_INSTALL_PREFIX=/usr for
#            Debian's paths, then `cpack -G DEB`
#   Windows  one zip, vemtcpip-VERSION-win32.zip, with everything installed:
#            the SDK of the DLL
# Files are stripped; build Release for the packages hosts take.
set(CPACK_PACKAGE_NAME vemtcpip)
set(CPACK_PACKAGE_VENDOR "the vemtcpip developers")
# Debian wants a maintainer with an address: "Name <address>".
set(CPACK_PACKAGE_CONTACT "the vemtcpip developers <vemtcpip@example.org>" CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vemtcpip-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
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

  # The package's own entry in the dynamic linker's cache, and what a host's
  # package names as its dependency: dpkg-shlibdeps reads the shlibs file.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # ldconfig runs through dpkg's trigger, once for every package that changes
  # the library folders. CPack would write postinst and postrm scripts that
  # call ldconfig themselves; it writes none where the package names scripts
  # of those names, and copies only those that exist: these do not.
  # The symbols file: the exported functions, from the export list the DLL
  # is linked with, so that a host's package asks only for the version its
  # calls need. All of them have been there since the first release, 1.0.0.
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/platform/win32/vemtcpip.def vem_exports REGEX "^ *[A-Za-z_]+ @[0-9]+$")
  set(vem_symbols "libvemtcpip.so.${PROJECT_VERSION_MAJOR} libvemtcpip${PROJECT_VERSION_MAJOR} #MINVER#\n* Build-Depends-Package: libvemtcpip-dev\n")
  foreach(line IN LISTS vem_exports)
    string(REGEX MATCH "[A-Za-z_]+" name "${line}")
    string(APPEND vem_symbols " ${name}@Base 1.0.0\n")
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/package/debian/symbols CONTENT "${vem_symbols}")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
      ${PROJECT_BINARY_DIR}/package/debian/symbols
      ${CMAKE_CURRENT_LIST_DIR}/debian/none/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/none/postrm)
  # Per-package documentation, the copyright file, the Debian changelog and
  # compressed manual pages, made on CPack's staged files (cmake/debian/).
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/stage.cmake)
  set(CPACK_VEMTCPIP_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
  set(CPACK_VEMTCPIP_LICENSE_FILE ${PROJECT_SOURCE_DIR}/LICENSE)
  # The changelog's date is the release's, from CHANGELOG.md: the packages of
  # one version are the same whenever they are built.
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md vem_release ENCODING UTF-8 REGEX "^## ${PROJECT_VERSION} ")
  if(NOT vem_release MATCHES "([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
    message(FATAL_ERROR "CHANGELOG.md has no heading '## ${PROJECT_VERSION} — YYYY-MM-DD'")
  endif()
  execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_1} 12:00" OUTPUT_VARIABLE CPACK_VEMTCPIP_RELEASE_DATE
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

  # Each description: its own synopsis line (empty, the project's summary
  # would stand before all three), then lines of at most 80 columns.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvemtcpip${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "TCP/IP communication with weighing and label scales (library)
The shared library libvemtcpip.so.${PROJECT_VERSION_MAJOR}, through which a host application
(point-of-sale and labelling software) talks to weighing and label scales on
a local network: as a client with answer time-outs and re-sends, as a server
that accepts scales, and with TCP and ICMP reachability probes.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvemtcpip-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "TCP/IP communication with weighing and label scales (development files)
The header vemtcpip.h, the link name, the CMake package, vemtcpip.pc, the
manual pages of the functions and records, and the Python and C# bindings'
sources, for building hosts on libvemtcpip.")
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME vemtcp)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line tool for weighing and label scales on TCP/IP
vemtcp runs the demo exchange, plays simulated scales, probes addresses and
ranges, sends to a scale and listens for scales, all through libvemtcpip.")
endif()

include(CPack)

if(NOT WIN32)
  cpack_add_component(runtime DISPLAY_NAME "Shared library")
  cpack_add_component(development DISPLAY_NAME "Development files" DEPENDS runtime)
  cpack_add_component(tool DISPLAY_NAME "vemtcp" DEPENDS runtime)
endif()
