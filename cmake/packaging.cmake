# The Windows package made by CPack: one zip, vemtcpip-VERSION-win32.zip,
# with everything installed, the SDK of the DLL (scripts/windows-sdk.sh
# writes the one that holds both architectures). Files are stripped; build
# Release for the packages hosts take. The Linux packages are Debian's,
# built from debian/ by dpkg-buildpackage (scripts/test-packages.sh).
if(NOT WIN32)
  return()
endif()
set(CPACK_PACKAGE_NAME vemtcpip)
set(CPACK_PACKAGE_VENDOR "the vemtcpip developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME vemtcpip-${PROJECT_VERSION}-win32)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
include(CPack)
