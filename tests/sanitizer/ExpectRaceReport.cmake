# cmake -DPROGRAM=<planted_race> -DSUPPRESSIONS=<tools/tsan.supp> -P ExpectRaceReport.cmake
# Runs the program with the options of ./test.sh (those of the environment
# when set) and the project's suppressions, and fails unless the sanitizer
# reported the planted race: a data race between the program's writer and
# a read inside OpenCV's imgproc, and the program stopped by it.
if(DEFINED ENV{TSAN_OPTIONS})
  set(options "$ENV{TSAN_OPTIONS}")
else()
  set(options "halt_on_error=1:second_deadlock_stack=1")
endif()
set(ENV{TSAN_OPTIONS} "${options}:halt_on_error=1:suppressions=${SUPPRESSIONS}")
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
set(faults)
if(result EQUAL 0)
  list(APPEND faults "the program ended normally")
endif()
foreach(text "WARNING: ThreadSanitizer: data race" "writePixels" "libopencv_imgproc")
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    list(APPEND faults "no \"${text}\" in the report")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "The planted race went unreported with TSAN_OPTIONS=$ENV{TSAN_OPTIONS}: ${faults}")
endif()
