# The vortel binary on crafted model folders, driven over real sockets by
# Python's http.client, curl and raw sockets.
find_program(OSTREL_PYTHON3 python3 REQUIRED)
add_test(NAME vortel_service
         COMMAND ${OSTREL_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/service_test.py
                 $<TARGET_FILE:vortel> $<TARGET_FILE:vortel_demo_model>)
# Generous: a loaded two-core machine runs it in about a minute.
set_tests_properties(vortel_service PROPERTIES TIMEOUT 300 LABELS vortel)
