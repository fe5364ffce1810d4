# Writes the CTest entries of one test program, one per suite (see SuiteTests.cmake).
# -D PROGRAM=<test program> -D PREFIX=<name prefix> -D OUT=<file> -D ENVIRONMENT=<var=value;...>
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "Listing the tests of ${PROGRAM} failed (${rc}):\n${errors}")
endif()
get_filename_component(dir "${PROGRAM}" DIRECTORY)
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
# A suite line is flush left and ends with "." (a typed suite adds "  # TypeParam = ..."); its
# tests follow, indented.
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_")
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    endif()
  elseif(line MATCHES "^  [^ ]" AND suites AND NOT suite MATCHES "^DISABLED_")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()
set(text "")
foreach(suite IN LISTS suites)
  # Each test keeps the five minutes it had as an entry of its own.
  math(EXPR limit "300 * ${count_${suite}}")
  string(APPEND text
    "add_test([=[${PREFIX}${suite}]=] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([=[${PREFIX}${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${dir}]==]"
    " SKIP_RETURN_CODE 77 TIMEOUT ${limit} ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
