# CTest runs a test program once per test suite, not once per test: starting a program that links
# the application and Qt costs about a third of a CPU second, which for three thousand tests was
# more than half of the suite's time on a small machine. The suites are listed after each link.
set(TALLISK_LIST_SUITES ${CMAKE_CURRENT_LIST_DIR}/ListSuites.cmake)

# tallisk_suite_tests(<target> <prefix> [ENVIRONMENT <var=value>...]): a CTest entry
# "<prefix><Suite>" per suite of the program, run as --gtest_filter=<Suite>.*
function(tallisk_suite_tests target prefix)
  cmake_parse_arguments(arg "" "" "ENVIRONMENT" ${ARGN})
  set(listing "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "PROGRAM=$<TARGET_FILE:${target}>" -D "PREFIX=${prefix}"
            -D "OUT=${listing}" -D "ENVIRONMENT=${arg_ENVIRONMENT}" -P ${TALLISK_LIST_SUITES}
    BYPRODUCTS ${listing}
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${listing}\")\n  include(\"${listing}\")\nelse()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
