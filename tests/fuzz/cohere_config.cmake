# Decoding and checking of a Cohere "config.json", and segmentation under
# every configuration that passes.
add_executable(cohere_config_fuzz
  ${CMAKE_CURRENT_SOURCE_DIR}/cohere_config_fuzz.cpp
  ${OSTREL_ROOT}/saffrin/CohereModelConfig.cpp
  ${OSTREL_ROOT}/saffrin/CohereSegmentation.cpp
  ${OSTREL_ROOT}/saffrin/SaffrinError.cpp
  ${OSTREL_ROOT}/OstrelCore/JSONConfigReader.cpp)
target_include_directories(cohere_config_fuzz PRIVATE ${OSTREL_ROOT})
target_compile_options(cohere_config_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(cohere_config_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(cohere_config_fuzz PRIVATE nlohmann_json::nlohmann_json)
