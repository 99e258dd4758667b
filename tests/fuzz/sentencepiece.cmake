# The hand-written SentencePiece model reader and id-to-text decoding.
add_executable(sentencepiece_fuzz
  ${CMAKE_CURRENT_SOURCE_DIR}/sentencepiece_fuzz.cpp
  ${OSTREL_ROOT}/saffrin/UnigramTokenizer.cpp)
target_include_directories(sentencepiece_fuzz PRIVATE ${OSTREL_ROOT})
target_compile_options(sentencepiece_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(sentencepiece_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
