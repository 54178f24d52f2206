# Refuses a release trust record that a test could sign for: the channel must
# be "production" and the key must not be the test key.
#
# Included by the trust library's CMakeLists.txt, or run on its own:
#   cmake -DTRUST_FILE=<file> -DTEST_TRUST_FILE=<file> -P check_trust.cmake

# Member `key` (object form) or element `index` (array form) of a trust text.
function(_velmora_trust_member out text key index)
  string(JSON kind ERROR_VARIABLE err TYPE "${text}")
  if(err)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  if(kind STREQUAL "ARRAY")
    string(JSON value ERROR_VARIABLE err GET "${text}" ${index})
  else()
    string(JSON value ERROR_VARIABLE err GET "${text}" ${key})
  endif()
  if(err)
    set(value "")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(velmora_check_release_trust trust_file test_trust_file)
  if(NOT EXISTS "${trust_file}")
    message(FATAL_ERROR "Release trust record ${trust_file} does not exist")
  endif()
  file(READ "${trust_file}" text)
  _velmora_trust_member(channel "${text}" channel 2)
  _velmora_trust_member(public_key "${text}" publicKey 1)
  if(NOT channel STREQUAL "production")
    message(FATAL_ERROR
      "Release trust record ${trust_file} has channel \"${channel}\"; a release build needs \"production\"")
  endif()
  if(public_key STREQUAL "")
    message(FATAL_ERROR "Release trust record ${trust_file} has no publicKey")
  endif()
  file(READ "${test_trust_file}" test_text)
  _velmora_trust_member(test_key "${test_text}" publicKey 1)
  if(public_key STREQUAL test_key)
    message(FATAL_ERROR
      "Release trust record ${trust_file} uses the test signing key, whose private half is in the repository")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED TRUST_FILE)
  velmora_check_release_trust("${TRUST_FILE}" "${TEST_TRUST_FILE}")
endif()
