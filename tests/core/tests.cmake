# The stub service and the scripted clients (Python's http.client, curl)
# that talk to it over real sockets.
add_executable(core_stub_server ${CMAKE_CURRENT_LIST_DIR}/stub_server.cpp)
target_link_libraries(core_stub_server PRIVATE ostrel_core)

find_program(OSTREL_PYTHON3 python3 REQUIRED)
foreach(client python curl)
  add_test(NAME core_http_clients_${client}
           COMMAND ${OSTREL_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/http_clients.py ${client} $<TARGET_FILE:core_stub_server>)
  set_tests_properties(core_http_clients_${client} PROPERTIES TIMEOUT 60 LABELS core)
endforeach()
