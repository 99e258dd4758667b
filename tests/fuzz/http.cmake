# Header parser and request framing on arbitrary bytes (header blocks are
# checked as UTF-8 by the core's ICU helpers).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
add_executable(http_fuzz
  ${CMAKE_CURRENT_SOURCE_DIR}/http_fuzz.cpp
  ${OSTREL_ROOT}/OstrelCore/ASCIIText.cpp
  ${OSTREL_ROOT}/OstrelCore/HTTPMessage.cpp
  ${OSTREL_ROOT}/OstrelCore/HTTPRequestReader.cpp
  ${OSTREL_ROOT}/OstrelCore/JSONResponse.cpp
  ${OSTREL_ROOT}/OstrelCore/UnicodeText.cpp)
target_include_directories(http_fuzz PRIVATE ${OSTREL_ROOT})
target_compile_options(http_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(http_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(http_fuzz PRIVATE nlohmann_json::nlohmann_json PkgConfig::ICU_UC)
