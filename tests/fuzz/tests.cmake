# Builds the libFuzzer project with clang once, then each fuzz target runs for
# a bounded time as a test of its own.
set(OSTREL_FUZZ_BUILD ${PROJECT_BINARY_DIR}/fuzz)
add_test(NAME fuzz_build
  COMMAND sh -c "cmake -S ${CMAKE_CURRENT_SOURCE_DIR}/fuzz -B ${OSTREL_FUZZ_BUILD} -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null && cmake --build ${OSTREL_FUZZ_BUILD} -j 2")
set_tests_properties(fuzz_build PROPERTIES FIXTURES_SETUP fuzz TIMEOUT 900)

file(GLOB FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${FUZZ_TARGET_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  file(MAKE_DIRECTORY ${OSTREL_FUZZ_BUILD}/corpus_${name})
  add_test(NAME ${name}
    COMMAND ${OSTREL_FUZZ_BUILD}/${name} -max_total_time=30 -rss_limit_mb=2048 -timeout=10
            ${OSTREL_FUZZ_BUILD}/corpus_${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds_${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED fuzz TIMEOUT 300 LABELS fuzz)
endforeach()
