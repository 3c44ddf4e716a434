# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of the .debs,
# before they are packed: what Debian's policy asks of a package and a plain
# `cmake --install` has no use for. Each package gets its own documentation
# folder with the copyright file and a Debian changelog; manual pages are
# compressed. Settings come from CPackConfig.cmake (cmake/packaging.cmake).
# The licence as a copyright file holds it: its body indented, blank lines as
# " ."; the holder from its copyright line.
file(READ ${CPACK_VEMTCPIP_LICENSE_FILE} vem_licence)
string(REGEX REPLACE "\n$" "" vem_licence "${vem_licence}")
string(REPLACE "\n" ";" vem_licence "${vem_licence}")
set(CPACK_VEMTCPIP_COPYRIGHT "")
set(vem_body "")
foreach(line IN LISTS vem_licence)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(CPACK_VEMTCPIP_COPYRIGHT "${CMAKE_MATCH_1}")
  elseif(CPACK_VEMTCPIP_COPYRIGHT)
    if(line STREQUAL "")
      list(APPEND vem_body " .")
    else()
      list(APPEND vem_body " ${line}")
    endif()
  endif()
endforeach()
if(NOT CPACK_VEMTCPIP_COPYRIGHT)
  message(FATAL_ERROR "${CPACK_VEMTCPIP_LICENSE_FILE} has no line 'Copyright (c) ...'")
endif()
list(POP_FRONT vem_body)  # the blank line after the copyright line
list(JOIN vem_body "\n" CPACK_VEMTCPIP_LICENSE_TEXT)

file(GLOB vem_components LIST_DIRECTORIES true ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
foreach(staged ${vem_components})
  get_filename_component(component ${staged} NAME)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  if(NOT package)
    message(FATAL_ERROR "no Debian package name for the staged component ${component}")
  endif()
  set(usr ${staged}${CPACK_PACKAGING_INSTALL_PREFIX})
  set(docs ${usr}/share/doc)
  # The project's own documentation folder becomes the package's.
  if(EXISTS ${docs}/vemtcpip)
    file(RENAME ${docs}/vemtcpip ${docs}/${package})
  endif()
  file(MAKE_DIRECTORY ${docs}/${package})
  # Debian's copyright file; the licence text is in it, so no second LICENSE.
  file(REMOVE ${docs}/${package}/LICENSE)
  configure_file(${CPACK_VEMTCPIP_DEBIAN_DIR}/copyright.in ${docs}/${package}/copyright @ONLY)
  # A native package's changelog is changelog.gz, in Debian's format.
  configure_file(${CPACK_VEMTCPIP_DEBIAN_DIR}/changelog.in ${docs}/${package}/changelog @ONLY)
  file(GLOB_RECURSE vem_to_compress ${docs}/${package}/changelog ${usr}/share/man/*)
  foreach(file ${vem_to_compress})
    if(NOT file MATCHES "\\.gz$")
      # -n: no name or time stamp in the header, so that the package is reproducible.
      execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "gzip ${file} failed")
      endif()
    endif()
  endforeach()
  # The callback types' pages name another page: in Debian's way, a symbolic link.
  file(GLOB vem_aliases ${usr}/share/man/man*/*.gz)
  foreach(alias ${vem_aliases})
    execute_process(COMMAND gzip -dc ${alias} OUTPUT_VARIABLE first)
    if(first MATCHES "^\\.so man[1-9]/([^\n]+)\n$")
      file(REMOVE ${alias})
      file(CREATE_LINK ${CMAKE_MATCH_1}.gz ${alias} SYMBOLIC)
    endif()
  endforeach()
endforeach()
