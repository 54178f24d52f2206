# Runs the release-trust check on a table of trust files, and configures the
# whole project as a release build with the test trust, which must fail.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P configure_check_test.cmake

set(check "${SOURCE_DIR}/src/update/trust/check_trust.cmake")
set(test_trust "${SOURCE_DIR}/tests/tools/signing/test-trust.json")
set(fixtures "${SOURCE_DIR}/tests/update/trust/fixtures")

# file | expected: "accepted" or a regular expression of the error
set(cases
  "${SOURCE_DIR}/src/update/trust/release-trust.json|accepted"
  "${fixtures}/array-form-release.json|accepted"
  "${test_trust}|has channel \"test\". a release build needs \"production\""
  "${fixtures}/beta-channel.json|has channel \"beta\""
  "${fixtures}/production-test-key.json|uses the test signing key"
  "${fixtures}/array-form-test-key.json|uses the test signing key"
)

set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DTRUST_FILE=${file} -DTEST_TRUST_FILE=${test_trust} -P ${check}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(expected STREQUAL "accepted")
    if(NOT rc EQUAL 0)
      string(APPEND failures "\n${file}: refused: ${err}")
    endif()
  elseif(rc EQUAL 0 OR NOT err MATCHES "${expected}")
    string(APPEND failures "\n${file}: expected refusal '${expected}', got rc=${rc}: ${err}")
  endif()
endforeach()

# The wiring: a build without test hooks refuses to embed the test trust.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja
          -DVELMORA_TEST_HOOKS=OFF -DVELMORA_BUILD_TESTS=OFF -DVELMORA_TRUST_FILE=${test_trust}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \n]+" " " err "${err}")
if(rc EQUAL 0 OR NOT err MATCHES "has channel \"test\"")
  string(APPEND failures "\nrelease configure with the test trust: rc=${rc}: ${err}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")

if(failures)
  message(FATAL_ERROR "Trust configure check:${failures}")
endif()
