# Tests of what leaves the checkout: the header on its own, the install and
# the hosts built on it. Included by the top-level CMakeLists.txt with the tests.

# The header in C89, C99, C11, C++98 and C++20, and its layout checks under
# another packing: with the build's compilers, and with Clang too where it is.
find_program(VEMTCPIP_CLANG clang)
find_program(VEMTCPIP_CLANGXX clang++)
set(VEM_HEADER_COMPILERS "build|${CMAKE_C_COMPILER}|${CMAKE_CXX_COMPILER}")
if(VEMTCPIP_CLANG AND VEMTCPIP_CLANGXX)
  list(APPEND VEM_HEADER_COMPILERS "clang|${VEMTCPIP_CLANG}|${VEMTCPIP_CLANGXX}")
endif()
foreach(entry ${VEM_HEADER_COMPILERS})
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 c_compiler)
  list(GET entry 2 cxx_compiler)
  add_test(NAME packaging_header_standalone_${name}
           COMMAND ${CMAKE_COMMAND} -DCOMPILER=${c_compiler} -DCXX_COMPILER=${cxx_compiler}
                   "-DINCLUDE_DIRS=${PROJECT_SOURCE_DIR}/include$<SEMICOLON>${VEMTCPIP_GENERATED_INCLUDE_DIR}"
                   -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/header_check_${name}
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_header.cmake)
endforeach()

# Hosts linked without a sanitizer cannot load a library built with one.
if(VEMTCPIP_SANITIZE STREQUAL "" AND VEMTCPIP_INSTALL AND TARGET vemtcp)
  add_test(NAME packaging_consumers
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/consumers.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                   ${PROJECT_BINARY_DIR}/consumers)
  set_tests_properties(packaging_consumers PROPERTIES TIMEOUT 600 RUN_SERIAL FALSE)
endif()

# Every place that says the version says project()'s: the tree, and what this
# build made of it. The check itself fails on each place that differs.
set(vem_versioned $<TARGET_FILE:vemtcpip> ${VEMTCPIP_GENERATED_INCLUDE_DIR}/vemtcpip_version.h)
if(TARGET vemtcp)
  list(APPEND vem_versioned $<TARGET_FILE:vemtcp>)
endif()
add_test(NAME packaging_versions COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-versions.sh ${vem_versioned})
add_test(NAME packaging_versions_check
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/versions_test.sh ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/versions_check)
