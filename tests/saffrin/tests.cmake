# Every saffrin test links the service's library.
file(GLOB SAFFRIN_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src ${SAFFRIN_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  target_link_libraries(saffrin_${name} PRIVATE saffrin_lib)
endforeach()

# The saffrin binary on demo model folders, driven over real sockets by
# Python's http.client, curl and raw sockets.
find_program(OSTREL_PYTHON3 python3 REQUIRED)
add_test(NAME saffrin_service
         COMMAND ${OSTREL_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/service_test.py
                 $<TARGET_FILE:saffrin> $<TARGET_FILE:saffrin_demo_model>)
set_tests_properties(saffrin_service PROPERTIES TIMEOUT 120 LABELS saffrin)
