# Fuzz targets. Each tests/fuzz/<name>_fuzz.cc defines LLVMFuzzerTestOneInput
# over the fake backend and the real file services on a temporary directory.
#
# With QUODLE_FUZZ=ON (clang only, its own build directory: see
# tests/fuzz/run.sh) each becomes a libFuzzer program fuzz_<name>. In the
# ordinary builds each is linked with corpus_main.cc instead and its corpus,
# tests/fuzz/corpus/<name>/, runs as the ctest test fuzz_corpus.<name>: an
# input that once crashed stays a regression test.
set(QUODLE_FUZZ_TARGETS line decode names keys receive send host)

set(FUZZ_SUPPORT tests/fuzz/fuzz_support.cc tests/support/packets.cc)

if(QUODLE_FUZZ)
  foreach(t ${QUODLE_FUZZ_TARGETS})
    add_executable(fuzz_${t} tests/fuzz/${t}_fuzz.cc ${FUZZ_SUPPORT})
    target_include_directories(fuzz_${t} PRIVATE tests src)
    target_link_libraries(fuzz_${t} PRIVATE quodle_program quodle_platform_fake quodle_program quodle_core)
    target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
    if(t STREQUAL "host")
      # The host's server with the host's fake timer, as its tests have it.
      target_sources(fuzz_${t} PRIVATE src/platform/host-fake.cc)
      target_link_libraries(fuzz_${t} PRIVATE quodle_server quodle_platform_fake quodle_core)
    endif()
  endforeach()
elseif(BUILD_TESTING)
  foreach(t ${QUODLE_FUZZ_TARGETS})
    add_executable(fuzz_corpus_${t} tests/fuzz/${t}_fuzz.cc tests/fuzz/corpus_main.cc ${FUZZ_SUPPORT})
    target_include_directories(fuzz_corpus_${t} PRIVATE tests src)
    target_link_libraries(fuzz_corpus_${t} PRIVATE quodle_program quodle_platform_fake quodle_program quodle_core)
    if(t STREQUAL "host")
      target_sources(fuzz_corpus_${t} PRIVATE src/platform/host-fake.cc)
      target_link_libraries(fuzz_corpus_${t} PRIVATE quodle_server quodle_platform_fake quodle_core)
    endif()
    add_test(NAME fuzz_corpus.${t} COMMAND fuzz_corpus_${t} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${t})
    set_tests_properties(fuzz_corpus.${t} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
