# Writes OUT, a header defining QUILLON_REVISION: REVISION when given, else
# the commit checked out in SOURCE, else "unknown". Run at every build, it
# rewrites OUT only when the text changes, so an unchanged commit rebuilds
# nothing.
if(NOT REVISION)
  execute_process(COMMAND git -C "${SOURCE}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR REVISION STREQUAL "")
    set(REVISION "unknown")
  endif()
endif()
file(WRITE "${OUT}.new" "#define QUILLON_REVISION \"${REVISION}\"\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
