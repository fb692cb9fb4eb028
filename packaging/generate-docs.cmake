# Runs the built binary for its completion scripts.
#   cmake -DBINARY=path/to/quillon -DOUT=dir -P generate-docs.cmake
# Fails the build when the binary fails, hangs or prints nothing, so a broken
# option parser never ships an empty completion script.
cmake_minimum_required(VERSION 3.25)

if(NOT BINARY OR NOT OUT)
  message(FATAL_ERROR "generate-docs.cmake needs -DBINARY=... and -DOUT=...")
endif()
file(MAKE_DIRECTORY "${OUT}")
file(REMOVE "${OUT}/quillon.bash" "${OUT}/_quillon")

# A binary that does not know the option may start serving instead of
# answering; the timeout turns that into a build failure, not a hang.
function(quillon_output option out_file)
  execute_process(
    COMMAND "${BINARY}" "${option}"
    OUTPUT_VARIABLE text
    ERROR_VARIABLE errors
    RESULT_VARIABLE status
    TIMEOUT 20)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR
      "'${BINARY} ${option}' failed (${status}): ${errors}\n"
      "Configure with -DQUILLON_DOCS=OFF to build without the completions.")
  endif()
  string(STRIP "${text}" stripped)
  if(stripped STREQUAL "")
    message(FATAL_ERROR "'${BINARY} ${option}' printed nothing on standard output")
  endif()
  file(WRITE "${out_file}" "${text}")
endfunction()

quillon_output(--completion-script-bash "${OUT}/quillon.bash")
quillon_output(--completion-script-zsh "${OUT}/_quillon")
