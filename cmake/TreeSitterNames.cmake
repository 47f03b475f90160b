# The names under which kolvex's tree-sitter runtime is linked.
#
# kolvex compiles a patched copy of the runtime into its own libraries. A program
# that links them may link a tree-sitter runtime of its own, which defines the
# same "ts_" functions: the loader would bind kolvex's calls to that runtime,
# which lacks kolvex's patches and may lay its structures out differently. So
# every function of the runtime's API gets a symbol name of kolvex's own
# ("kolvex_ts_parser_new" for ts_parser_new), and the rest of the runtime is
# compiled hidden (TreeSitter.cmake): no installed library exports a "ts_" name.
#
# The renaming is done in the API header of the runtime's copy, which the
# runtime and kolvex's sources compile against: a "#pragma redefine_extname"
# per function gives its declaration, its definition and every call the symbol
# name of kolvex's own, while the sources keep calling it by its API name.
#
# kolvex's sources and installed headers include that header as
# "kolvex/tree_sitter/api.h", a copy whose include guard is kolvex's own: a
# source file that included it and another tree-sitter API header would
# otherwise silently take the declarations of whichever came first for both
# (kolvex's calls bound to the other runtime, or the file's own calls to
# kolvex's); with two guards the two clash at compile time instead.
include_guard(GLOBAL)

set(KOLVEX_TS_SYMBOL_PREFIX "kolvex_")
# The runtime's own include guard, which its grammar headers test too.
set(KOLVEX_TS_API_GUARD "TREE_SITTER_API_H_")

# Rewrites `header`, the API header of a copy of the runtime, as described above.
function(kolvex_own_runtime_names header)
  file(READ "${header}" text)
  string(REGEX MATCHALL "[^A-Za-z0-9_]ts_[a-z0-9_]+\\(" declared "${text}")
  set(names "")
  foreach(match IN LISTS declared)
    string(REGEX REPLACE "^.(ts_[a-z0-9_]+)\\($" "\\1" name "${match}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(guard_lines "#ifndef ${KOLVEX_TS_API_GUARD}\n#define ${KOLVEX_TS_API_GUARD}\n")
  if(NOT text MATCHES "${guard_lines}" OR NOT names)
    message(FATAL_ERROR "${header}: not the tree-sitter API header this build knows how to rename")
  endif()
  set(pragmas "// The runtime's functions under symbol names of kolvex's own (cmake/TreeSitterNames.cmake).\n")
  foreach(name IN LISTS names)
    string(APPEND pragmas "#pragma redefine_extname ${name} ${KOLVEX_TS_SYMBOL_PREFIX}${name}\n")
  endforeach()
  string(REPLACE "${guard_lines}" "${guard_lines}\n${pragmas}" text "${text}")
  file(WRITE "${header}" "${text}")
endfunction()

# Writes `destination`, the API header `source` (renamed as above) under an
# include guard of kolvex's own; only when its text changes, so that what
# includes it is not compiled again for nothing.
function(kolvex_own_api_header source destination)
  file(READ "${source}" text)
  string(REPLACE "#ifndef ${KOLVEX_TS_API_GUARD}\n#define ${KOLVEX_TS_API_GUARD}\n"
         "#ifndef KOLVEX_${KOLVEX_TS_API_GUARD}\n#define KOLVEX_${KOLVEX_TS_API_GUARD}\n" text "${text}")
  string(REPLACE "#endif  // ${KOLVEX_TS_API_GUARD}" "#endif  // KOLVEX_${KOLVEX_TS_API_GUARD}" text "${text}")
  set(old "")
  if(EXISTS "${destination}")
    file(READ "${destination}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${destination}" "${text}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
endfunction()
