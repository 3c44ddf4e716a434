# What the reference checks share: failures are gathered with fail(), then
# reported together by report_failures(), so one run shows every fault.
set(failures "")
macro(fail text)
  list(APPEND failures "${text}")
endmacro()

function(report_failures heading passed)
  if(failures)
    string(REPLACE ";" "\n  " shown "${failures}")
    message(FATAL_ERROR "${heading}:\n  ${shown}")
  endif()
  message(STATUS "${passed}")
endfunction()
