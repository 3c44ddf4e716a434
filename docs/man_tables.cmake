# Run after asciidoctor's man pages are written (-DDIR=the folder with man1/
# man3/ man7/): asciidoctor opens every table cell with a paragraph space,
# which man shows as a blank line in each row of a table. Cells of one line
# need none.
file(GLOB pages ${DIR}/man*/*.[1-9])
foreach(page ${pages})
  file(READ ${page} text)
  string(REPLACE "T{\n.sp\n" "T{\n" tidy "${text}")
  if(NOT tidy STREQUAL text)
    file(WRITE ${page} "${tidy}")
  endif()
endforeach()
