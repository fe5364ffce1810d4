# Sources are found by convention so that a new file pair needs no build edit:
#   foo.cpp            part of the target
#   foo_test.cpp       a test, built into the test program of its folder
#   foo_win.cpp        Windows only
function(tallisk_collect_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
  set(result)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$" OR f MATCHES "_fuzz\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_win\\.(cpp|h)$")
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

