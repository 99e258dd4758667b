# The vortel model tests link the model library (and through it the shared
# vortel pieces) on top of what every test links.
foreach(name configuration quantized_blocks tokenizer model_lookup audio_preprocessing)
  if(TARGET vortel_${name}_test)
    target_link_libraries(vortel_${name}_test PRIVATE qwen_asr)
  endif()
endforeach()

# The encoder, decoder, driver and service tests link the whole vortel library.
file(GLOB VORTEL_RUNTIME_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/model_*_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/driver_*_test.cpp ${CMAKE_CURRENT_LIST_DIR}/service_*_test.cpp)
foreach(src ${VORTEL_RUNTIME_TESTS})
  get_filename_component(name ${src} NAME_WE)
  if(TARGET vortel_lib)
    target_link_libraries(vortel_${name} PRIVATE vortel_lib)
  else()
    target_link_libraries(vortel_${name} PRIVATE qwen_asr)
  endif()
endforeach()

# The vortel binary on crafted model folders, driven over real sockets by
# Python's http.client, curl and raw sockets.
find_program(OSTREL_PYTHON3 python3 REQUIRED)
add_test(NAME vortel_service
         COMMAND ${OSTREL_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/service_test.py
                 $<TARGET_FILE:vortel> $<TARGET_FILE:vortel_demo_model>)
set_tests_properties(vortel_service PROPERTIES TIMEOUT 120 LABELS vortel)
