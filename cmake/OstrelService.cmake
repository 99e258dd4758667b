# A service folder: <name>_lib holds every source but the entry, so the tests
# and benchmarks link the same code the program runs; the program <name> is
# main.cpp on it; and each tools/*.cpp (the demo model writers) is a program of
# its own on it. LINKS are the library's public links.
function(ostrel_service name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS")

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  add_library(${name}_lib STATIC ${sources})
  target_include_directories(${name}_lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_link_libraries(${name}_lib PUBLIC ${arg_LINKS})

  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    add_executable(${name} main.cpp)
    target_link_libraries(${name} PRIVATE ${name}_lib)
  endif()

  file(GLOB tools CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/*.cpp)
  foreach(src ${tools})
    get_filename_component(tool ${src} NAME_WE)
    add_executable(${tool} ${src})
    target_link_libraries(${tool} PRIVATE ${name}_lib)
  endforeach()
endfunction()
