# Writes the man page of miraveltoken with help2man from the program's own --help texts, so the
# page and the help never disagree. Called as: cmake -DPROGRAM=… -DOUTPUT=… -P man_page.cmake
set(include_file "${OUTPUT}.include")
file(WRITE "${include_file}" "[SUBCOMMANDS]\n")
foreach(subcommand compute inspect verify batch)
  execute_process(COMMAND "${PROGRAM}" ${subcommand} --help
    OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(status EQUAL 0)
    # Lines starting with a dot or quote would be read as troff requests.
    string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "${help}")
    file(APPEND "${include_file}" ".SS ${subcommand}\n.nf\n${help}.fi\n")
  endif()
endforeach()
file(APPEND "${include_file}" "[ENVIRONMENT]\n.TP\n.B MIRAVELTOKEN_KEY\n"
  "The access key, when neither --key nor --key-file is given.\n")
execute_process(
  COMMAND help2man --no-info --section=1 --source=MiravelToken
    "--name=compute, inspect and verify IoT device-cloud access tokens"
    "--include=${include_file}" "--output=${OUTPUT}" "${PROGRAM}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM}")
endif()
