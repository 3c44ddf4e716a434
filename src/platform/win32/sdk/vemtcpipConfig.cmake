# find_package(vemtcpip) in the Windows SDK: the zip holds the DLL for both
# architectures (bin/x86, bin/x64, with lib/x86, lib/x64), and this file hands
# over to the package of the architecture the host is built for, chosen by
# its pointer size, so that one path serves a host's 32-bit and 64-bit builds.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_vemtcpip_arch x64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_vemtcpip_arch x86)
else()
  set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE)
  set(${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE "vemtcpip: no C compiler enabled to tell 32-bit from 64-bit")
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/../../${_vemtcpip_arch}/cmake/vemtcpip/vemtcpipConfig.cmake")
set(VEMTCPIP_ARCH ${_vemtcpip_arch})
unset(_vemtcpip_arch)
