# Project-wide build helpers.

# Warnings are part of the build: the tree compiles clean with these.
set(VELMORA_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wimplicit-fallthrough)
# CI turns them into errors. Only the project's own targets get these flags, so
# third-party and generated code is never built with -Werror.
option(VELMORA_WERROR "Treat warnings in the project's own code as errors" OFF)
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()

# add_subdirectory() for every direct child of DIR that has a CMakeLists.txt,
# in name order, so a new folder needs no edit of its parent.
function(velmora_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# velmora_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per source folder; headers are included as
# "<folder>/<file>.hpp" relative to src/.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PUBLIC core ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(VELMORA_TEST_HOOKS)
    target_compile_definitions(${name} PUBLIC VELMORA_TEST_HOOKS=1)
  endif()
endfunction()

# A job's owner runs the job keeper's program from this path below its own
# executable's folder, so every folder of the build that holds a program
# starting jobs holds a copy there too: the desktop's own (src/main) and each
# test folder. This is the path's one definition: the platform library hands
# it to C++ (platform::kJobKeeperPath), and the scripts that lay out an
# installation read it from velmora-paths.sh in the build folder.
set(VELMORA_JOB_KEEPER_PATH "resources/bin/zelko-job-keeper")
configure_file("${CMAKE_CURRENT_LIST_DIR}/velmora-paths.sh.in" "${PROJECT_BINARY_DIR}/velmora-paths.sh" @ONLY)

# velmora_job_keeper_beside(TARGET): the keeper program below the folder of
# TARGET, an executable of the current source folder, before TARGET is built.
function(velmora_job_keeper_beside target)
  get_directory_property(copy_target VELMORA_JOB_KEEPER_COPY)
  if(NOT copy_target)
    set(copy "${CMAKE_CURRENT_BINARY_DIR}/${VELMORA_JOB_KEEPER_PATH}")
    file(RELATIVE_PATH folder "${PROJECT_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
    string(MAKE_C_IDENTIFIER "job_keeper_in_${folder}" copy_target)
    # Nobody else may write it: the owner refuses a keeper others could change.
    add_custom_command(OUTPUT "${copy}"
      COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:zelko-job-keeper>" "${copy}"
      COMMAND chmod 0755 "${copy}"
      DEPENDS zelko-job-keeper VERBATIM)
    add_custom_target(${copy_target} ALL DEPENDS "${copy}")
    set_directory_properties(PROPERTIES VELMORA_JOB_KEEPER_COPY ${copy_target})
  endif()
  add_dependencies(${target} ${copy_target})
endfunction()

# velmora_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest executable whose cases are registered with CTest one by one.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} test_fixtures GTest::gtest GTest::gtest_main GTest::gmock)
  # Test code carries line tables only (enough for a sanitizer's or a
  # debugger's backtrace): full debug information is about a quarter of a
  # test file's compile time. The program and its libraries are built as the
  # preset says.
  if(CMAKE_BUILD_TYPE MATCHES "Deb")
    target_compile_options(${name} PRIVATE -g1)
  endif()
  velmora_job_keeper_beside(${name})
  target_compile_definitions(${name} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The named guards of every test and of the programs it starts lie below
  # the build folder, not below the real home (platform/basics/test_hooks.hpp).
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELMORA_TEST_GUARD_HOME=${PROJECT_BINARY_DIR}/test-guard-home"
      TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
