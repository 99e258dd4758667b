# The hand-written SentencePiece model reader and id-to-text decoding, with
# the core's Unicode text helpers it uses (on ICU).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
add_executable(sentencepiece_fuzz
  ${CMAKE_CURRENT_SOURCE_DIR}/sentencepiece_fuzz.cpp
  ${OSTREL_ROOT}/saffrin/UnigramTokenizer.cpp
  ${OSTREL_ROOT}/OstrelCore/UnicodeText.cpp)
target_include_directories(sentencepiece_fuzz PRIVATE ${OSTREL_ROOT})
target_compile_options(sentencepiece_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(sentencepiece_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(sentencepiece_fuzz PRIVATE PkgConfig::ICU_UC)
