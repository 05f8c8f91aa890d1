# Run after a GoogleTest program is linked (cmake -P): lists its cases and writes the CTest
# script that registers each suite as one test, the program run with a filter for that suite.
#   -D EXE=program -D TARGET=name -D OUT=script -D TMP=folder for K4_TEST_TMP
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()

# A parameter printed after a case may hold anything, semicolons included: only the names at
# the start of each line are read.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      set(suite "")
    else()
      list(APPEND suites "${suite}")
      set(cases_${suite} 0)
    endif()
  elseif(suite AND line MATCHES "^  ([^ #]+)")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR cases_${suite} "${cases_${suite}} + 1")
    endif()
  endif()
endforeach()

set(script "")
set(names "")
foreach(suite IN LISTS suites)
  if(cases_${suite} EQUAL 0)
    continue()
  endif()
  set(name "${TARGET}:${suite}")
  list(APPEND names "[==[${name}]==]")
  # Suites with more cases start first where no earlier run left its times.
  string(APPEND script "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[K4_TEST_TMP=${TMP}]==] COST ${cases_${suite}})\n")
endforeach()
list(JOIN names " " joined)
string(APPEND script "set(${TARGET}_TESTS ${joined})\n")
file(WRITE "${OUT}" "${script}")
