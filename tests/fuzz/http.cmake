# Header parser and request framing on arbitrary bytes.
add_executable(http_fuzz
  ${CMAKE_CURRENT_SOURCE_DIR}/http_fuzz.cpp
  ${OSTREL_ROOT}/OstrelCore/ASCIIText.cpp
  ${OSTREL_ROOT}/OstrelCore/HTTPMessage.cpp
  ${OSTREL_ROOT}/OstrelCore/HTTPRequestReader.cpp
  ${OSTREL_ROOT}/OstrelCore/JSONResponse.cpp)
target_include_directories(http_fuzz PRIVATE ${OSTREL_ROOT})
target_compile_options(http_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(http_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(http_fuzz PRIVATE nlohmann_json::nlohmann_json)
