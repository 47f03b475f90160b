# Builds the tree-sitter runtime as a static library and every grammar as its own
# shared module (tree-sitter-<lang>.so exporting only tree_sitter_<lang>), from the
# C sources of the pinned npm packages in third_party/node_modules. The versions the
# packages declare are recorded in a generated header: they feed grammar identities.
#
# With KOLVEX_THIRD_PARTY_FROM set to another build tree of this checkout, the
# runtime and the modules that tree built are used instead (see ThirdParty.cmake).
include(ThirdParty)
include(TreeSitterNames)

set(KOLVEX_NODE_MODULES "${CMAKE_SOURCE_DIR}/third_party/node_modules" CACHE PATH
    "Where npm unpacked the pinned third-party packages")
set(TS_RUNTIME_SOURCE_DIR "${KOLVEX_NODE_MODULES}/tree-sitter/vendor/tree-sitter/lib")
if(NOT EXISTS "${TS_RUNTIME_SOURCE_DIR}/src/lib.c")
  message(FATAL_ERROR "tree-sitter sources missing under ${KOLVEX_NODE_MODULES}: run ./setup.sh (npm ci in third_party/)")
endif()

# language | npm package directory | source subdirectory | entry point | distribution name
set(KOLVEX_GRAMMARS
  "python|tree-sitter-python|src|tree_sitter_python|tree-sitter-python"
  "javascript|tree-sitter-javascript|src|tree_sitter_javascript|tree-sitter-javascript"
  "typescript|tree-sitter-typescript|typescript/src|tree_sitter_typescript|tree-sitter-typescript"
  "tsx|tree-sitter-typescript|tsx/src|tree_sitter_tsx|tree-sitter-typescript"
  "java|tree-sitter-java|src|tree_sitter_java|tree-sitter-java"
  "kotlin|@tree-sitter-grammars/tree-sitter-kotlin|src|tree_sitter_kotlin|tree-sitter-kotlin"
  "swift|tree-sitter-swift|src|tree_sitter_swift|tree-sitter-swift"
  "go|tree-sitter-go|src|tree_sitter_go|tree-sitter-go"
  "ruby|tree-sitter-ruby|src|tree_sitter_ruby|tree-sitter-ruby"
  "rust|tree-sitter-rust|src|tree_sitter_rust|tree-sitter-rust"
  "c|tree-sitter-c|src|tree_sitter_c|tree-sitter-c"
  "cpp|tree-sitter-cpp|src|tree_sitter_cpp|tree-sitter-cpp"
  "c-sharp|tree-sitter-c-sharp|src|tree_sitter_c_sharp|tree-sitter-c-sharp"
  "php|tree-sitter-php|php/src|tree_sitter_php|tree-sitter-php"
  "scala|tree-sitter-scala|src|tree_sitter_scala|tree-sitter-scala"
  "bash|tree-sitter-bash|src|tree_sitter_bash|tree-sitter-bash"
  "sql|@derekstride/tree-sitter-sql|src|tree_sitter_sql|tree-sitter-sql")

# Copies SOURCES (files and directories) into `dir` and applies the PATCHES, in
# order, within `dir`/`patch_dir`; the copy is made again when one of the
# STAMP_FILES (what the sources come from) or a patch changes. With RUNTIME_API,
# the copy is the runtime's and its API header then names the functions with
# symbol names of kolvex's own (TreeSitterNames.cmake).
function(kolvex_patched_copy dir patch_dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "RUNTIME_API" "" "SOURCES;STAMP_FILES;PATCHES")
  if(arg_RUNTIME_API)
    list(APPEND arg_STAMP_FILES "${CMAKE_SOURCE_DIR}/cmake/TreeSitterNames.cmake")
  endif()
  set(stamp "")
  foreach(file IN LISTS arg_STAMP_FILES arg_PATCHES)
    file(SHA256 "${file}" file_hash)
    string(APPEND stamp "${file_hash} ")
  endforeach()
  set(stamp_file "${dir}/.patched")
  kolvex_read_stamp(old_stamp "${stamp_file}")
  if(NOT old_stamp STREQUAL stamp)
    file(REMOVE_RECURSE "${dir}")
    file(COPY ${arg_SOURCES} DESTINATION "${dir}")
    kolvex_apply_patches("${dir}/${patch_dir}" ${arg_PATCHES})
    if(arg_RUNTIME_API)
      kolvex_own_runtime_names("${dir}/include/tree_sitter/api.h")
    endif()
    file(WRITE "${stamp_file}" "${stamp}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_STAMP_FILES} ${arg_PATCHES})
endfunction()

# Copies the vendored runtime sources to `dir` and applies the given patches, in
# order; the API header names the functions as kolvex's libraries link them.
function(kolvex_patched_runtime_copy dir)
  kolvex_patched_copy("${dir}" src RUNTIME_API
    SOURCES "${TS_RUNTIME_SOURCE_DIR}/src" "${TS_RUNTIME_SOURCE_DIR}/include"
    STAMP_FILES "${KOLVEX_NODE_MODULES}/tree-sitter/package.json" PATCHES ${ARGN})
endfunction()

# Third-party C is always optimised: parsing at -O0 runs at half speed, and the
# sanitizer build would otherwise spend its time inside generated parse tables.
# At -O3 the runtime and the generated lexers parse 5-9% faster than at -O2 on
# the system's C headers and Python library (bench_extract), with the same trees.
# (A tree that imports the runtime and the modules builds test modules so.)
set(KOLVEX_THIRD_PARTY_C_FLAGS -O3 -w)

if(KOLVEX_THIRD_PARTY_FROM)
  kolvex_import_third_party(tree-sitter)
  # The patched runtime sources that tree compiled.
  set(TS_RUNTIME_DIR "${KOLVEX_THIRD_PARTY_FROM}/tree-sitter-runtime")
  set(KOLVEX_GRAMMAR_OUTPUT_DIR "${KOLVEX_THIRD_PARTY_FROM}/grammars")
  set(KOLVEX_GRAMMAR_SCANNER_DIR "${KOLVEX_THIRD_PARTY_FROM}/grammar-scanners")
else()
  # The runtime is compiled from a copy of the vendored sources with our patches
  # applied (cmake/patches/tree-sitter-*.patch: speed, and bounded parses; the
  # trees stay the same). The copy is made again when the sources or a patch
  # change.
  file(GLOB TS_RUNTIME_PATCHES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/patches/tree-sitter-*.patch")
  set(TS_RUNTIME_DIR "${CMAKE_BINARY_DIR}/tree-sitter-runtime")
  kolvex_patched_runtime_copy("${TS_RUNTIME_DIR}" ${TS_RUNTIME_PATCHES})

  # Only the API's functions, under kolvex's names, are visible outside the
  # library that links the runtime: its other functions and its data (the
  # allocator it calls, TREE_SITTER_HIDDEN_SYMBOLS) are hidden.
  add_library(tree_sitter_runtime STATIC "${TS_RUNTIME_DIR}/src/lib.c")
  target_include_directories(tree_sitter_runtime
    PUBLIC "${TS_RUNTIME_DIR}/include"
    PRIVATE "${TS_RUNTIME_DIR}/src" "${TS_RUNTIME_DIR}/src/wasm")
  target_compile_definitions(tree_sitter_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE
    TREE_SITTER_HIDDEN_SYMBOLS)
  target_compile_options(tree_sitter_runtime PRIVATE ${KOLVEX_THIRD_PARTY_C_FLAGS})
  set_target_properties(tree_sitter_runtime PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
    POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
  set(KOLVEX_GRAMMAR_OUTPUT_DIR "${CMAKE_BINARY_DIR}/grammars")
  set(KOLVEX_GRAMMAR_SCANNER_DIR "${CMAKE_BINARY_DIR}/grammar-scanners")
endif()
set(KOLVEX_GRAMMAR_INSTALL_DIR "${CMAKE_INSTALL_PREFIX}/lib/kolvex/grammars")
set(KOLVEX_GRAMMAR_TARGETS "")

function(kolvex_package_version out package_dir)
  file(READ "${KOLVEX_NODE_MODULES}/${package_dir}/package.json" _json)
  string(JSON _version GET "${_json}" version)
  set(${out} "${_version}" PARENT_SCOPE)
endfunction()

kolvex_package_version(TS_RUNTIME_VERSION tree-sitter)
file(GLOB KOLVEX_GRAMMAR_PATCHES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/patches/grammar-*.patch")

# The patches of the scanner of `lang`'s grammar, in the order they apply:
# grammar-<lang>.patch, then grammar-<lang>.<name>.patch in the order of their
# names.
function(kolvex_grammar_patches out lang)
  set(patches "${KOLVEX_GRAMMAR_PATCHES}")
  list(FILTER patches INCLUDE REGEX "/grammar-${lang}\\.[^/]+\\.patch$")
  list(SORT patches)
  set(first "${CMAKE_SOURCE_DIR}/cmake/patches/grammar-${lang}.patch")
  if(first IN_LIST KOLVEX_GRAMMAR_PATCHES)
    list(PREPEND patches "${first}")
  endif()
  set(${out} "${patches}" PARENT_SCOPE)
endfunction()

# Builds `target`, a module of the grammar of `lang` from `scanner` (empty:
# none) as the grammar modules are built: only its entry point exported, and
# the scanner's calls to it bound within the module, never to a function of
# the same name that the program or another library defines.
function(kolvex_grammar_module target lang scanner output_dir)
  set(src "${KOLVEX_GRAMMAR_SOURCE_${lang}}")
  set(symbol "${KOLVEX_GRAMMAR_SYMBOL_${lang}}")
  set(map "${CMAKE_BINARY_DIR}/grammars-exports/${target}.map")
  file(WRITE "${map}" "{ global: ${symbol}; local: *; };\n")
  add_library(${target} MODULE "${src}/parser.c" ${scanner})
  target_include_directories(${target} PRIVATE "${src}")
  # A faster test of lexer characters against the grammar's character sets,
  # with the same answers (see the header).
  target_compile_options(${target} PRIVATE ${KOLVEX_THIRD_PARTY_C_FLAGS}
    -include "${CMAKE_SOURCE_DIR}/cmake/grammar_character_sets.h")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}" "-Wl,-Bsymbolic")
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${target}"
    C_STANDARD 11 LIBRARY_OUTPUT_DIRECTORY "${output_dir}"
    LINK_DEPENDS "${map}")
endfunction()
set(_version_rows "    {\"tree-sitter\", \"${TS_RUNTIME_VERSION}\"},\n")
set(_module_rows "")
set(_seen_distributions "")

foreach(row IN LISTS KOLVEX_GRAMMARS)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 lang)
  list(GET fields 1 package)
  list(GET fields 2 subdir)
  list(GET fields 3 symbol)
  list(GET fields 4 distribution)
  set(src "${KOLVEX_NODE_MODULES}/${package}/${subdir}")
  set(target "tree-sitter-${lang}")
  # Where the grammar's sources are and its entry point, for the modules of
  # tests built from them (syntax/CMakeLists.txt).
  set(KOLVEX_GRAMMAR_PACKAGE_${lang} "${KOLVEX_NODE_MODULES}/${package}")
  set(KOLVEX_GRAMMAR_SOURCE_${lang} "${src}")
  set(KOLVEX_GRAMMAR_SYMBOL_${lang} "${symbol}")
  set(scanner "")
  if(EXISTS "${src}/scanner.c")
    set(scanner "${src}/scanner.c")
  endif()
  # A grammar whose scanner needs mending (cmake/patches/grammar-<language>.patch
  # and grammar-<language>.<name>.patch, each saying what it changes and why) is
  # compiled with a patched copy of its scanner.c, made by the tree that builds
  # the modules; the scanner's includes resolve beside the original.
  kolvex_grammar_patches(grammar_patches "${lang}")
  if(grammar_patches)
    set(scanner "${KOLVEX_GRAMMAR_SCANNER_DIR}/${lang}/scanner.c")
    if(NOT KOLVEX_THIRD_PARTY_FROM)
      kolvex_patched_copy("${KOLVEX_GRAMMAR_SCANNER_DIR}/${lang}" . SOURCES "${src}/scanner.c"
        STAMP_FILES "${KOLVEX_NODE_MODULES}/${package}/package.json" PATCHES ${grammar_patches})
    endif()
  endif()
  # The scanner the module is built from, for tests that drive it.
  set(KOLVEX_GRAMMAR_SCANNER_${lang} "${scanner}")
  if(KOLVEX_THIRD_PARTY_FROM)
    install(IMPORTED_RUNTIME_ARTIFACTS ${target} LIBRARY DESTINATION lib/kolvex/grammars)
  else()
    kolvex_grammar_module(${target} "${lang}" "${scanner}" "${KOLVEX_GRAMMAR_OUTPUT_DIR}")
    install(TARGETS ${target} LIBRARY DESTINATION lib/kolvex/grammars)
  endif()
  list(APPEND KOLVEX_GRAMMAR_TARGETS ${target})
  if(NOT distribution IN_LIST _seen_distributions)
    kolvex_package_version(version "${package}")
    string(APPEND _version_rows "    {\"${distribution}\", \"${version}\"},\n")
    list(APPEND _seen_distributions "${distribution}")
  endif()
  string(APPEND _module_rows "    {\"${lang}\", \"${target}.so\", \"${symbol}\"},\n")
endforeach()

if(KOLVEX_THIRD_PARTY_FROM)
  add_custom_target(grammars)
else()
  add_custom_target(grammars DEPENDS ${KOLVEX_GRAMMAR_TARGETS})
  kolvex_export_third_party(tree-sitter tree_sitter_runtime ${KOLVEX_GRAMMAR_TARGETS})
endif()

configure_file("${CMAKE_SOURCE_DIR}/cmake/build_info.h.in" "${KOLVEX_GENERATED_DIR}/kolvex/build_info.h" @ONLY)
# The runtime's API, which the syntax headers speak in, under kolvex's own directory
# and include guard.
kolvex_own_api_header("${TS_RUNTIME_DIR}/include/tree_sitter/api.h"
  "${KOLVEX_GENERATED_DIR}/kolvex/tree_sitter/api.h")
