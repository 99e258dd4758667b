# The vortel model tests link the model library (and through it the shared
# vortel pieces) on top of what every test links.
foreach(name configuration quantized_blocks tokenizer model_lookup audio_preprocessing)
  if(TARGET vortel_${name}_test)
    target_link_libraries(vortel_${name}_test PRIVATE qwen_asr)
  endif()
endforeach()

# The vortel binary on crafted model folders, driven over real sockets by
# Python's http.client, curl and raw sockets.
find_program(OSTREL_PYTHON3 python3 REQUIRED)
add_test(NAME vortel_service
         COMMAND ${OSTREL_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/service_test.py
                 $<TARGET_FILE:vortel> $<TARGET_FILE:vortel_demo_model>)
set_tests_properties(vortel_service PROPERTIES TIMEOUT 120 LABELS vortel)
