# Tests of what leaves the checkout: the header on its own, the install and
# the hosts built on it. Included by the top-level CMakeLists.txt with the tests.

# The header in C89, C99, C11, C++98 and C++20, and its layout checks under another packing.
add_test(NAME packaging_header_standalone
         COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                 "-DINCLUDE_DIRS=${PROJECT_SOURCE_DIR}/include$<SEMICOLON>${VEMTCPIP_GENERATED_INCLUDE_DIR}"
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/header_check
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_header.cmake)

# Hosts linked without a sanitizer cannot load a library built with one.
if(VEMTCPIP_SANITIZE STREQUAL "" AND VEMTCPIP_INSTALL AND TARGET vemtcp)
  add_test(NAME packaging_consumers
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/consumers.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                   ${PROJECT_BINARY_DIR}/consumers)
  set_tests_properties(packaging_consumers PROPERTIES TIMEOUT 600 RUN_SERIAL FALSE)
endif()
