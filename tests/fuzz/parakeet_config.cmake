# Decoding and checking of a Parakeet "config.json", and the key mapping.
add_executable(parakeet_config_fuzz
  ${CMAKE_CURRENT_SOURCE_DIR}/parakeet_config_fuzz.cpp
  ${OSTREL_ROOT}/lumbrac/ParakeetConfig.cpp
  ${OSTREL_ROOT}/OstrelCore/JSONConfigReader.cpp
  ${OSTREL_ROOT}/lumbrac/KeyMapping.cpp)
target_include_directories(parakeet_config_fuzz PRIVATE ${OSTREL_ROOT})
target_compile_options(parakeet_config_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(parakeet_config_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(parakeet_config_fuzz PRIVATE nlohmann_json::nlohmann_json)
