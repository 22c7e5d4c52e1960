# Writes a text file a Windows user can open in any editor: CRLF line ends, plain ASCII for
# man pages. Run as: cmake -DINPUT=FILE -DOUTPUT=FILE [-DMAN_PAGE=ON] -P text-for-windows.cmake
# A man page is rendered by groff as plain text (no bold or underline overstrikes), as the page
# reads for Windows users (the register windows set to 1) and without hyphenation, so that no
# name is broken across lines.
if(MAN_PAGE)
  execute_process(COMMAND groff -t -man -Tascii -P-cbou -rwindows=1 -rHY=0 "${INPUT}"
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "groff could not render ${INPUT} (status ${status}): ${errors}")
  endif()
else()
  file(READ "${INPUT}" text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
