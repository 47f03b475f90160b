# cmake -DLIBRARIES=<file;file...> -DMODULES=<file;file...> -DFOREIGN=<regex> [-DOWN=<regex>]
#       -P CheckSymbolSpace.cmake
#
# Fails when one of LIBRARIES exports a name that FOREIGN matches (a name of a
# symbol space that is not the project's own, such as the tree-sitter runtime's
# "ts_" functions, which a program linking its own runtime would interpose), or
# a strong definition (a function or data; not a weak one such as a template
# instance, which the loader makes one) whose name OWN does not match, or
# when one of MODULES (modules loaded with dlopen) needs a name that something
# other than the C library provides: a module binds to whatever the process
# defines under a name it imports, whichever runtime that is.
cmake_minimum_required(VERSION 3.25)
find_program(NM nm REQUIRED)

# The names `file` lists as `kind` (--defined-only or --undefined-only), one
# "<type> <name>" entry per symbol.
function(_dynamic_symbols out file kind)
  execute_process(COMMAND "${NM}" -D ${kind} "${file}" OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm -D ${kind} ${file} failed")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(symbols "")
  foreach(line IN LISTS lines)
    if(line MATCHES "([A-Za-z]) ([^ ]+)$")
      list(APPEND symbols "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} ${symbols} PARENT_SCOPE)
endfunction()

# The names the shared libraries `file` needs define, as "<name>" entries.
function(_names_of_needed_libraries out file)
  find_program(LDD ldd REQUIRED)
  execute_process(COMMAND "${LDD}" "${file}" OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ldd ${file} failed")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "=> (/[^ ]+) ")
      _dynamic_symbols(symbols "${CMAKE_MATCH_1}" --defined-only)
      foreach(symbol IN LISTS symbols)
        string(REGEX REPLACE "^. " "" name "${symbol}")
        list(APPEND names "${name}")
      endforeach()
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

set(found "")
foreach(library IN LISTS LIBRARIES)
  _dynamic_symbols(symbols "${library}" --defined-only)
  set(foreign "")
  set(data "")
  foreach(symbol IN LISTS symbols)
    string(REGEX REPLACE "^. " "" name "${symbol}")
    if(name MATCHES "${FOREIGN}")
      list(APPEND foreign "${name}")
    # A versioned name ("stderr@GLIBC_2.2.5" in a program) is another library's
    # data, copied there when the program is loaded.
    elseif(DEFINED OWN AND symbol MATCHES "^[TDBR] " AND NOT name MATCHES "${OWN}" AND NOT name MATCHES "@")
      if(symbol MATCHES "^[DBR] ")
        list(APPEND data "${name}")
      else()
        list(APPEND foreign "${name}")
      endif()
    endif()
  endforeach()
  # Data that a library the file needs defines is that library's, copied there
  # the same way, though unversioned (as the sanitizer runtimes' is).
  if(data)
    _names_of_needed_libraries(needed "${library}")
    foreach(name IN LISTS data)
      if(NOT name IN_LIST needed)
        list(APPEND foreign "${name}")
      endif()
    endforeach()
  endif()
  list(LENGTH foreign count)
  if(count GREATER 0)
    list(SUBLIST foreign 0 5 some)
    string(REPLACE ";" " " some "${some}")
    list(APPEND found "${library} exports ${count} names of another symbol space: ${some} ...")
  endif()
endforeach()
foreach(module IN LISTS MODULES)
  _dynamic_symbols(symbols "${module}" --undefined-only)
  foreach(symbol IN LISTS symbols)
    # Weak references ("w") may stay unbound; every other one must be the C library's.
    if(symbol MATCHES "^U " AND NOT symbol MATCHES "@GLIBC_")
      string(REGEX REPLACE "^. " "" name "${symbol}")
      list(APPEND found "${module} needs ${name}, which the C library does not provide")
    endif()
  endforeach()
endforeach()
if(found)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "${found}")
endif()
