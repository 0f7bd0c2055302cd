# Compiles a file's bytes into a C++ source as a std::string_view named NAME
# (namespace kvr::embedded), so data ships inside the executable.
function(kvr_embed OUT_VAR NAME FILE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${NAME}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${FILE} -DOUT=${out} -DNAME=${NAME}
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${FILE}" "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${NAME}"
    VERBATIM)
  set(${OUT_VAR} "${out}" PARENT_SCOPE)
endfunction()
