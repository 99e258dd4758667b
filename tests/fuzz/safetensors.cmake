# The safetensors reader and the array core it builds on.
add_executable(safetensors_fuzz
  ${CMAKE_CURRENT_SOURCE_DIR}/safetensors_fuzz.cpp
  ${OSTREL_ROOT}/engine/src/safetensors.cpp
  ${OSTREL_ROOT}/engine/src/array.cpp
  ${OSTREL_ROOT}/engine/src/buffer_cache.cpp
  ${OSTREL_ROOT}/engine/src/creation_kernels.cpp
  ${OSTREL_ROOT}/engine/src/element_conversion.cpp
  ${OSTREL_ROOT}/engine/src/thread_pool.cpp)
target_include_directories(safetensors_fuzz PRIVATE ${OSTREL_ROOT}/engine/include ${OSTREL_ROOT}/engine/src)
target_compile_options(safetensors_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(safetensors_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(safetensors_fuzz PRIVATE Threads::Threads nlohmann_json::nlohmann_json)
