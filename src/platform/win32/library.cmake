# VEMTCPIP.dll: the Windows DLL, 32-bit (cmake/mingw-i686.cmake) or 64-bit
# (cmake/mingw-x86_64.cmake), with exactly the 23 exports of the .def file,
# cdecl and undecorated, its runtime linked in so that it needs only the
# system's DLLs. Included by src/CMakeLists.txt on WIN32.
enable_language(RC)

set(VEM_WIN32_DIR ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32)
target_link_libraries(vemtcpip_core PUBLIC ws2_32 iphlpapi)

# vem_add_dll(TARGET OUTPUT_NAME [DEFINITIONS...]): one build of the DLL.
function(vem_add_dll target output_name)
  add_library(${target} SHARED ${ARGN}
    frame/exports.cpp
    platform/win32/dll_main.cpp
    platform/win32/vemtcpip.def
    platform/win32/vemtcpip.rc)
  target_link_libraries(${target} PRIVATE vemtcpip_core vemtcpip_warnings user32)
  # The header names the true minimum, Windows Vista (6.0): the linked-in
  # thread runtime calls GetTickCount64 and the runtime's TLS directory needs
  # a loader that honours static TLS in a DLL loaded by LoadLibrary. An older
  # system then refuses the DLL by its header instead of failing inside it.
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined
    -Wl,--major-os-version,6,--minor-os-version,0,--major-subsystem-version,6,--minor-subsystem-version,0)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${output_name}
    LINK_DEPENDS ${VEM_WIN32_DIR}/vemtcpip.def)
endfunction()

vem_add_dll(vemtcpip VEMTCPIP)

# The same DLL whose socket layer never starts: only the load-failure test uses it.
vem_add_dll(vemtcpip_socket_start_fails VEMTCPIP_SOCKET_START_FAILS EXCLUDE_FROM_ALL)
target_compile_definitions(vemtcpip_socket_start_fails PRIVATE VEMTCPIP_FAIL_SOCKET_START)
