# Writes the man page of miraveltoken from docs/miraveltoken.1.scd with scdoc, its EXIT STATUS
# from the list the program's code takes (exit_codes.def), and compresses it.
# Called as: cmake -DSOURCE=… -DEXIT_CODES=… -DOUTPUT=…/miraveltoken.1.gz -P man_page.cmake
file(READ "${SOURCE}" page)
file(STRINGS "${EXIT_CODES}" lines REGEX "^MIRAVEL_EXIT_CODE")
set(exit_status "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^MIRAVEL_EXIT_CODE\\(([0-9]+), [A-Za-z]+, \"(.*)\"\\)$" match "${line}")
  string(APPEND exit_status "*${CMAKE_MATCH_1}*\n\t${CMAKE_MATCH_2}\n\n")
endforeach()
string(STRIP "${exit_status}" exit_status)
string(REPLACE "@EXIT_STATUS@" "${exit_status}" page "${page}")
get_filename_component(directory "${OUTPUT}" DIRECTORY)
set(scd "${directory}/miraveltoken.1.scd")
file(WRITE "${scd}" "${page}")
execute_process(COMMAND scdoc INPUT_FILE "${scd}" OUTPUT_FILE "${directory}/miraveltoken.1"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${scd}")
endif()
# gzip -n leaves no time stamp in the file, so the page is the same at every build.
execute_process(COMMAND gzip -9 -n -f "${directory}/miraveltoken.1" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed")
endif()
