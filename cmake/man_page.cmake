# Writes a man page from its scdoc source and compresses it; for miraveltoken(1) with its EXIT
# STATUS from the list the program's code takes (exit_codes.def).
# Called as: cmake -DSOURCE=….scd [-DEXIT_CODES=…] -DOUTPUT=…/NAME.SECTION.gz -P man_page.cmake
file(READ "${SOURCE}" page)
if(EXIT_CODES)
  file(STRINGS "${EXIT_CODES}" lines REGEX "^MIRAVEL_EXIT_CODE")
  set(exit_status "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^MIRAVEL_EXIT_CODE\\(([0-9]+), [A-Za-z]+, \"(.*)\"\\)$" match "${line}")
    string(APPEND exit_status "*${CMAKE_MATCH_1}*\n\t${CMAKE_MATCH_2}\n\n")
  endforeach()
  string(STRIP "${exit_status}" exit_status)
  string(REPLACE "@EXIT_STATUS@" "${exit_status}" page "${page}")
endif()
get_filename_component(directory "${OUTPUT}" DIRECTORY)
get_filename_component(name "${OUTPUT}" NAME_WLE)  # NAME.SECTION
file(MAKE_DIRECTORY "${directory}")
set(scd "${directory}/${name}.scd")
file(WRITE "${scd}" "${page}")
execute_process(COMMAND scdoc INPUT_FILE "${scd}" OUTPUT_FILE "${directory}/${name}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${scd}")
endif()
# gzip -n leaves no time stamp in the file, so the page is the same at every build.
execute_process(COMMAND gzip -9 -n -f "${directory}/${name}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed")
endif()
