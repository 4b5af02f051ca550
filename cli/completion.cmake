# Writes the bash completion of miraveltoken from the program's own --help texts, so that the
# completion never lists an option the program does not have.
# Called as: cmake -DPROGRAM=… -DOUTPUT=… -P completion.cmake
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()
# The subcommands are the lines of the "Subcommands:" section, up to its blank line; the options
# of each, the option lines of its help.
string(REGEX MATCH "Subcommands:\n([^\n]+\n)+" section "${help}")
string(REGEX MATCHALL "\n  [a-z]+ " subcommand_lines "${section}")
set(subcommands "")
set(cases "")
foreach(line IN LISTS subcommand_lines)
  string(STRIP "${line}" name)
  list(APPEND subcommands ${name})
  execute_process(COMMAND "${PROGRAM}" ${name} --help OUTPUT_VARIABLE sub_help)
  string(REGEX MATCHALL "\n  (-[A-Za-z],)?--[a-z][a-z-]*" option_lines "${sub_help}")
  set(options "")
  foreach(option_line IN LISTS option_lines)
    string(REGEX MATCH "--[a-z][a-z-]*" option "${option_line}")
    list(APPEND options ${option})
  endforeach()
  list(REMOVE_DUPLICATES options)
  list(JOIN options " " options)
  string(APPEND cases "        ${name}) options=\"${options}\" ;;\n")
endforeach()
list(JOIN subcommands " " subcommands)
file(WRITE "${OUTPUT}" "# bash completion for miraveltoken, made from its --help at build time.
_miraveltoken() {
    local current=\${COMP_WORDS[COMP_CWORD]} previous=\${COMP_WORDS[COMP_CWORD-1]} options
    if [ \"\$COMP_CWORD\" -eq 1 ]; then
        COMPREPLY=(\$(compgen -W \"${subcommands} --help --version\" -- \"\$current\"))
        return
    fi
    case \$previous in
        --key-file | --output | -o) COMPREPLY=(\$(compgen -f -- \"\$current\")); return ;;
        --type) COMPREPLY=(\$(compgen -W \"mqtt user group\" -- \"\$current\")); return ;;
        --method) COMPREPLY=(\$(compgen -W \"md5 sha1 sha256\" -- \"\$current\")); return ;;
        --format) COMPREPLY=(\$(compgen -W \"csv jsonl\" -- \"\$current\")); return ;;
    esac
    case \${COMP_WORDS[1]} in
${cases}        *) return ;;
    esac
    if [[ \$current == -* ]]; then
        COMPREPLY=(\$(compgen -W \"\$options\" -- \"\$current\"))
    else
        COMPREPLY=(\$(compgen -f -- \"\$current\"))
    fi
}
complete -F _miraveltoken miraveltoken
")
