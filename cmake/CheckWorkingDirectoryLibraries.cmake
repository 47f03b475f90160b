# cmake -DPROGRAM=<file> -DWORK=<directory> -P CheckWorkingDirectoryLibraries.cmake
#
# Fails when the program loads a shared library from the directory it runs in:
# it is started from WORK, which holds files named like the C and maths
# libraries that are no libraries at all. kolvex runs inside the repositories it
# indexes, whose files are anybody's.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(library IN ITEMS libc.so.6 libm.so.6)
  file(WRITE "${WORK}/${library}" "not a library\n")
endforeach()
execute_process(COMMAND "${PROGRAM}" --help WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
                OUTPUT_QUIET ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${WORK}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help, run in a directory holding library files, failed (${status}): ${errors}")
endif()
