# What `cmake --install` puts under the prefix, in three components:
#   runtime      the shared library (Linux: libvemtcpip.so.1 and its versioned file;
#                Windows: VEMTCPIP.dll)
#   development  the header, the CMake package, vemtcpip.pc, the link name
#                libvemtcpip.so, the import libraries and the .def on Windows,
#                man pages of sections 3 and 7
#   tool         vemtcp and its man page (section 1)
# Included by the top-level CMakeLists.txt when VEMTCPIP_INSTALL is on, which
# decides every install() of the project (the pages' too, in docs/).
include(CMakePackageConfigHelpers)

set(VEMTCPIP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vemtcpip)
set(VEMTCPIP_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vemtcpip)

target_include_directories(vemtcpip INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS vemtcpip EXPORT vemtcpipTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/vemtcpip.h ${VEMTCPIP_GENERATED_INCLUDE_DIR}/vemtcpip_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/vemtcpip.hpp ${PROJECT_SOURCE_DIR}/include/vemtcpip_whole.hpp
              ${PROJECT_SOURCE_DIR}/include/vemtcpip_sma.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The licence goes wherever the library goes.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${VEMTCPIP_DOC_DIR} COMPONENT runtime)
# The bindings, as sources a host takes into its own project: the Python
# package (pip install it from here) and the C# declarations.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python ${PROJECT_SOURCE_DIR}/bindings/dotnet
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vemtcpip/bindings COMPONENT development
        PATTERN tests EXCLUDE PATTERN __pycache__ EXCLUDE PATTERN *.egg-info EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${VEMTCPIP_DOC_DIR} COMPONENT development)

# The CMake package: find_package(vemtcpip 1.0) gives vemtcpip::vemtcpip.
install(EXPORT vemtcpipTargets NAMESPACE vemtcpip:: DESTINATION ${VEMTCPIP_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vemtcpipConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/vemtcpipConfig.cmake INSTALL_DESTINATION ${VEMTCPIP_CMAKE_DIR})
# Same major version: the records' layout and the 23 functions change only with it.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/vemtcpipConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/vemtcpipConfig.cmake ${PROJECT_BINARY_DIR}/package/vemtcpipConfigVersion.cmake
  DESTINATION ${VEMTCPIP_CMAKE_DIR} COMPONENT development)

# vemtcpip.pc names absolute paths, so it is written when the prefix is known:
# at install time, which also honours `cmake --install --prefix`. The Windows
# SDK is a zip unpacked anywhere: there the prefix is found from the file itself.
if(WIN32)
  file(RELATIVE_PATH VEMTCPIP_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" VEMTCPIP_PC_TO_PREFIX "${VEMTCPIP_PC_TO_PREFIX}")
  set(VEMTCPIP_PC_PREFIX "\${pcfiledir}/${VEMTCPIP_PC_TO_PREFIX}")
else()
  set(VEMTCPIP_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
endif()
# The link name: mingw's import library is libVEMTCPIP.dll.a.
if(WIN32)
  set(VEMTCPIP_PC_LIBNAME VEMTCPIP)
else()
  set(VEMTCPIP_PC_LIBNAME vemtcpip)
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VEMTCPIP_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VEMTCPIP_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vemtcpip.pc.in ${PROJECT_BINARY_DIR}/package/vemtcpip.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/package/vemtcpip.pc.in\"
                             \"${PROJECT_BINARY_DIR}/package/vemtcpip.pc\" @ONLY)"
  COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/package/vemtcpip.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

if(TARGET vemtcp)
  # Finds the library beside it under any prefix; none needed in the system's own library folder.
  if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH VEMTCP_TO_LIBDIR /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(vemtcp PROPERTIES INSTALL_RPATH "$ORIGIN/${VEMTCP_TO_LIBDIR}")
  endif()
  install(TARGETS vemtcp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

if(WIN32)
  # A whole host, built from the SDK alone: the README's host.c in Win32 terms
  # (mingw-w64 has no threads.h).
  install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/windows_host.c
          DESTINATION ${VEMTCPIP_DOC_DIR}/examples COMPONENT development)
  # The SDK of the DLL: the .def beside the import libraries, mingw's
  # (libVEMTCPIP.dll.a, written by the linker) and MSVC's (VEMTCPIP.lib).
  install(FILES ${PROJECT_SOURCE_DIR}/src/platform/win32/vemtcpip.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME VEMTCPIP.def COMPONENT development)
  find_program(VEMTCPIP_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
               DOC "llvm-dlltool, which writes the MSVC import library from the .def")
  if(VEMTCPIP_LLVM_DLLTOOL)
    set(VEMTCPIP_MSVC_IMPLIB ${PROJECT_BINARY_DIR}/src/VEMTCPIP.lib)
    add_custom_command(OUTPUT ${VEMTCPIP_MSVC_IMPLIB}
      COMMAND ${VEMTCPIP_LLVM_DLLTOOL} -m $<IF:$<EQUAL:${CMAKE_SIZEOF_VOID_P},8>,i386:x86-64,i386> -d ${PROJECT_SOURCE_DIR}/src/platform/win32/vemtcpip.def
              -D VEMTCPIP.dll -l ${VEMTCPIP_MSVC_IMPLIB}
      DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/win32/vemtcpip.def
      COMMENT "MSVC import library VEMTCPIP.lib")
    add_custom_target(vemtcpip_msvc_implib ALL DEPENDS ${VEMTCPIP_MSVC_IMPLIB})
    install(FILES ${VEMTCPIP_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  else()
    message(WARNING "llvm-dlltool not found: the SDK has no MSVC import library (scripts/install-deps.sh test)")
  endif()
endif()

# The HTML documentation, where the build renders it (docs/CMakeLists.txt
# installs the man pages).
if(VEMTCPIP_BUILD_DOCS)
  install(DIRECTORY ${VEMTCPIP_REFERENCE_HTML_DIR}/ DESTINATION ${VEMTCPIP_DOC_DIR}/html COMPONENT development)
endif()
