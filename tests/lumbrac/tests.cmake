# The lumbrac binary on a demo model folder, driven over real sockets by
# Python's http.client, curl and raw sockets.
find_program(OSTREL_PYTHON3 python3 REQUIRED)
add_test(NAME lumbrac_service
         COMMAND ${OSTREL_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/service_test.py
                 $<TARGET_FILE:lumbrac> $<TARGET_FILE:lumbrac_demo_model>)
set_tests_properties(lumbrac_service PROPERTIES TIMEOUT 120 LABELS lumbrac)
