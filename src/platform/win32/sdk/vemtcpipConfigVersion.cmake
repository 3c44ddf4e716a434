# The version check of the architecture the host is built for: it also turns
# the package down for a host whose pointer size has no DLL here.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  include("${CMAKE_CURRENT_LIST_DIR}/../../x64/cmake/vemtcpip/vemtcpipConfigVersion.cmake")
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  include("${CMAKE_CURRENT_LIST_DIR}/../../x86/cmake/vemtcpip/vemtcpipConfigVersion.cmake")
else()
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
