# What the tests need, looked for only when they are built: GoogleTest (the
# installed library, else googletest's sources in /usr/src/googletest,
# compiled here with the project's own flags), and for the end-to-end tests
# tmux and a python3 with pytest. tools/setup-deps installs them.
#
# Sets QUODLE_HAVE_GTEST (the unit tests are built) and E2E_PYTHON, and
# E2E_DISABLED when the end-to-end tests cannot run: they are then listed
# by ctest as not run, never as failed. With QUODLE_TEST_DEPS_REQUIRED
# (make test) anything missing stops the configure instead.
option(QUODLE_TEST_DEPS_REQUIRED "Stop the configure when a test dependency is missing" OFF)
set(QUODLE_GOOGLETEST_SOURCES /usr/src/googletest CACHE PATH "googletest's sources, used without an installed GoogleTest")

set(test_deps_missing "")

find_package(GTest QUIET)
if(NOT TARGET GTest::gtest AND EXISTS "${QUODLE_GOOGLETEST_SOURCES}/googletest/CMakeLists.txt")
  set(BUILD_GMOCK OFF CACHE BOOL "googletest's sources: no googlemock")
  set(INSTALL_GTEST OFF CACHE BOOL "googletest's sources: installed with nothing")
  add_subdirectory("${QUODLE_GOOGLETEST_SOURCES}" googletest EXCLUDE_FROM_ALL)
  # Its own warnings are not ours to read.
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gtest_main PRIVATE -w)
  message(STATUS "GoogleTest: built from ${QUODLE_GOOGLETEST_SOURCES}")
endif()
if(TARGET GTest::gtest AND TARGET GTest::gtest_main)
  set(QUODLE_HAVE_GTEST ON)
else()
  set(QUODLE_HAVE_GTEST OFF)
  list(APPEND test_deps_missing "GoogleTest (libgtest-dev)")
endif()

# An interpreter that has pytest is preferred (python3-pytest installs it
# for the system's). Looked for again at every configure, so that one
# installed since is found.
find_package(Python3 COMPONENTS Interpreter)
set(E2E_PYTHON "")
foreach(py ${Python3_EXECUTABLE} /usr/bin/python3)
  if(NOT E2E_PYTHON AND EXISTS "${py}")
    execute_process(COMMAND "${py}" -c "import pytest" RESULT_VARIABLE no_pytest
                    OUTPUT_QUIET ERROR_QUIET)
    if(no_pytest EQUAL 0)
      set(E2E_PYTHON "${py}")
    endif()
  endif()
endforeach()
set(E2E_DISABLED OFF)
if(NOT E2E_PYTHON)
  list(APPEND test_deps_missing "python3 with pytest (python3-pytest)")
  set(E2E_PYTHON python3)
  set(E2E_DISABLED ON)
endif()
find_program(QUODLE_TMUX tmux)
if(NOT QUODLE_TMUX)
  unset(QUODLE_TMUX CACHE)
  list(APPEND test_deps_missing "tmux")
  set(E2E_DISABLED ON)
endif()

if(test_deps_missing)
  list(JOIN test_deps_missing ", " missing_text)
  if(QUODLE_TEST_DEPS_REQUIRED)
    message(FATAL_ERROR "missing for the tests: ${missing_text}; tools/setup-deps test installs them")
  elseif(NOT QUODLE_HAVE_GTEST)
    message(STATUS "missing for the tests: ${missing_text}: no tests are built (make test installs them)")
  else()
    # ctest lists them as not run.
    message(STATUS "missing for the tests: ${missing_text}: the end-to-end tests will not run (make test installs them)")
  endif()
endif()
