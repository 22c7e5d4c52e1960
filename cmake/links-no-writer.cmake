# Fails when BINARY, zwtkinfo, holds any symbol of the writer: the output file, the image writer
# or the image's bytes. zwtkinfo only reads images, and the libraries it links are meant to give
# it no way to write one. One of zwtkinfo's own symbols must be listed, so that a binary whose
# symbols nm cannot see fails instead of passing.
# Run as: cmake -DNM=nm -DBINARY=path/to/zwtkinfo -P links-no-writer.cmake
execute_process(COMMAND "${NM}" -C "${BINARY}" OUTPUT_VARIABLE symbols ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -C ${BINARY} failed (${status}): ${errors}")
endif()
if(NOT symbols MATCHES "mkzwtk::inspect_image")
  message(FATAL_ERROR "${BINARY}: no mkzwtk::inspect_image among its symbols (stripped?)")
endif()
# The output file's names, then the writer's.
set(writer OutputFile output_error_text plan_output mkzwtk::posix:: write_image produce_image
  render_image)
list(JOIN writer "|" writer)
string(REGEX MATCHALL "[^\n]*(${writer})[^\n]*" found "${symbols}")
if(found)
  list(JOIN found "\n" found)
  message(FATAL_ERROR "${BINARY} links the writer:\n${found}")
endif()
message(STATUS "${BINARY} links no writer")
