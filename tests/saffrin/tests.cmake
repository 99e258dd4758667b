# Every saffrin test links the service's library.
file(GLOB SAFFRIN_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src ${SAFFRIN_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  target_link_libraries(saffrin_${name} PRIVATE saffrin_lib)
endforeach()
