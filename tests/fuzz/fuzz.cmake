# Fuzz targets. Each tests/fuzz/<name>_fuzz.cc defines LLVMFuzzerTestOneInput
# over the fake backend and the real file services on a temporary directory.
#
# With QUODLE_FUZZ=ON (clang only, its own build directory: see
# tests/fuzz/run.sh) each becomes a libFuzzer program fuzz_<name>. In the
# ordinary builds each is linked with corpus_main.cc instead and its corpus,
# tests/fuzz/corpus/<name>/, runs as the ctest test fuzz_corpus.<name>: an
# input that once crashed stays a regression test. Where no test is built
# (no GoogleTest), no corpus test is registered either.
set(QUODLE_FUZZ_TARGETS line decode names keys receive send server z100)

set(FUZZ_SUPPORT tests/fuzz/fuzz_support.cc tests/support/packets.cc)

if(QUODLE_FUZZ)
  foreach(t ${QUODLE_FUZZ_TARGETS})
    add_executable(fuzz_${t} tests/fuzz/${t}_fuzz.cc ${FUZZ_SUPPORT})
    set_target_properties(fuzz_${t} PROPERTIES QUODLE_BACKEND quodle_backend_fake)
    target_include_directories(fuzz_${t} PRIVATE tests)
    target_link_libraries(fuzz_${t} PRIVATE quodle_shell)
    target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
    if(t STREQUAL "server")
      # quodle-host's server with the fake's timer, as its tests have it.
      target_link_libraries(fuzz_${t} PRIVATE quodle_server)
    endif()
    if(t STREQUAL "z100")
      # The console module alone, outside the terminal backend it belongs to.
      target_sources(fuzz_${t} PRIVATE src/backend/quodle86/z100.cc)
    endif()
  endforeach()
elseif(BUILD_TESTING AND QUODLE_HAVE_GTEST)
  foreach(t ${QUODLE_FUZZ_TARGETS})
    add_executable(fuzz_corpus_${t} tests/fuzz/${t}_fuzz.cc tests/fuzz/corpus_main.cc ${FUZZ_SUPPORT})
    set_target_properties(fuzz_corpus_${t} PROPERTIES QUODLE_BACKEND quodle_backend_fake)
    target_include_directories(fuzz_corpus_${t} PRIVATE tests)
    target_link_libraries(fuzz_corpus_${t} PRIVATE quodle_shell)
    if(t STREQUAL "server")
      target_link_libraries(fuzz_corpus_${t} PRIVATE quodle_server)
    endif()
    if(t STREQUAL "z100")
      target_sources(fuzz_corpus_${t} PRIVATE src/backend/quodle86/z100.cc)
    endif()
    add_test(NAME fuzz_corpus.${t} COMMAND fuzz_corpus_${t} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${t})
    set_tests_properties(fuzz_corpus.${t} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
