# The vortel model tests link the model library (and through it the shared
# vortel pieces) on top of what every test links.
foreach(name configuration quantized_blocks tokenizer model_lookup audio_preprocessing)
  if(TARGET vortel_${name}_test)
    target_link_libraries(vortel_${name}_test PRIVATE qwen_asr)
  endif()
endforeach()
