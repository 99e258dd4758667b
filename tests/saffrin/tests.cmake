# The saffrin binary on demo model folders, driven over real sockets by
# Python's http.client, curl and raw sockets.
find_program(OSTREL_PYTHON3 python3 REQUIRED)
add_test(NAME saffrin_service
         COMMAND ${OSTREL_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/service_test.py
                 $<TARGET_FILE:saffrin> $<TARGET_FILE:saffrin_demo_model>)
set_tests_properties(saffrin_service PROPERTIES TIMEOUT 120 LABELS saffrin)
