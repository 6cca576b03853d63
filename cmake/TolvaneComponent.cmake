# Helpers shared by the component folders.
#
# tolvane_component(NAME SOURCES ... [DEPS ...])
#   One static PIC library per component. Public headers live in include/,
#   private ones in src/; headers in internal/ are shared with the components
#   that name this one in DEPS, never with hosts. The component is linked
#   whole into libTolvane.so.
#   DEPS: everything the component uses: components below (their include
#   folders and system libraries are passed on, nothing is linked), imported
#   targets such as OpenSSL::Crypto and system libraries such as
#   ${CMAKE_DL_LIBS} (linked).
# tolvane_use(TARGET SCOPE DEPS ...)
#   The same wiring for a target that is no component (test helpers).
# tolvane_test(NAME SOURCES ... [LIBS ...] [LABELS ...])
#   A GoogleTest binary that links the real libTolvane.so.

set(TOLVANE_WARNINGS -Wall -Wextra)
# Warnings are errors where the project decides (scripts/test.sh, which CI
# runs, turns TOLVANE_WERROR on); a user's own build of any type warns and
# builds, since another compiler version may warn about code that is sound.
if(TOLVANE_WERROR)
  list(APPEND TOLVANE_WARNINGS -Werror)
  # GCC 12 at -O2 and above reports std::vector inserts of a few bytes as
  # copies out of bounds, and a vector's assignment from a table as a copy
  # to a null pointer (known false positives of that release); a test that
  # reads a mutex's bytes after its owner's destructor, on purpose, as
  # uninitialised. Those stay warnings, so that an optimised build with
  # TOLVANE_WERROR builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND TOLVANE_WARNINGS
      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds$<SEMICOLON>-Wno-error=stringop-overflow$<SEMICOLON>-Wno-error=nonnull$<SEMICOLON>-Wno-error=maybe-uninitialized>)
  endif()
endif()

# Components below are reached through their headers only: every component
# is linked whole into libTolvane.so, so linking one into another would put
# it twice on that link line. Their include folders and system libraries are
# passed on; a component that is not built yet (or left out by TOLVANE_ONLY)
# contributes its include folder only. A component's internal/ folder is seen
# by the target privately.
function(tolvane_use name scope)
  foreach(dep IN LISTS ARGN)
    # Imported targets and system libraries (a name that is no component
    # folder, such as ${CMAKE_DL_LIBS}) are linked.
    if(dep MATCHES "::" OR (NOT TARGET ${dep} AND NOT EXISTS ${CMAKE_SOURCE_DIR}/${dep}))
      target_link_libraries(${name} ${scope} ${dep})
      continue()
    endif()
    if(TARGET ${dep})
      get_target_property(incs ${dep} INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(libs ${dep} INTERFACE_LINK_LIBRARIES)
      target_include_directories(${name} ${scope} ${incs})
      if(libs)
        target_link_libraries(${name} ${scope} ${libs})
      endif()
    else()
      target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR}/${dep}/include)
    endif()
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dep}/internal)
      target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/${dep}/internal)
    endif()
  endforeach()
endfunction()

function(tolvane_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TOLVANE_WARNINGS})
  string(TOUPPER "${name}" upper)
  target_compile_definitions(${name} PRIVATE ${upper}_BUILDING=1)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/internal)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/internal)
  endif()
  tolvane_use(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TOLVANE_COMPONENT_TARGETS ${name})
endfunction()

function(tolvane_shared_library)
  get_property(components GLOBAL PROPERTY TOLVANE_COMPONENT_TARGETS)
  add_library(Tolvane SHARED ${CMAKE_SOURCE_DIR}/cmake/tolvane_so.c)
  set_target_properties(Tolvane PROPERTIES OUTPUT_NAME Tolvane
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/libTolvane.map)
  # libcrypto first and the C++ runtime right behind it among the needed
  # libraries (the toolchain links as needed, in the order first used, which
  # would put the runtime behind every other library): a host without the
  # runtime (one written in C) loads it with us, and its thousands of
  # references to itself are looked up along our search list, which then
  # reaches it after two objects instead of seven. jsoncpp and pugixml come
  # next, before the small libraries: each resolves some 200 to 400
  # references to itself along the same list when it is loaded.
  set(front_libraries $<TARGET_LINKER_FILE:OpenSSL::Crypto> -lstdc++)
  if(TARGET TolvaneLib)
    # Found again here: their imported targets belong to the folder that
    # found them first.
    find_package(jsoncpp CONFIG REQUIRED)
    find_package(pugixml CONFIG REQUIRED)
    foreach(library JsonCpp::JsonCpp pugixml::pugixml)
      # Both name the shared library's own target through an interface one.
      get_target_property(type ${library} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(library ${library} INTERFACE_LINK_LIBRARIES)
        list(GET library 0 library)
      endif()
      if(TARGET ${library})
        get_target_property(type ${library} TYPE)
        if(type STREQUAL "SHARED_LIBRARY")
          list(APPEND front_libraries $<TARGET_LINKER_FILE:${library}>)
        endif()
      endif()
    endforeach()
  endif()
  target_link_options(Tolvane PRIVATE -Wl,--push-state,--no-as-needed ${front_libraries} -Wl,--pop-state)
  # Relative relocations packed as a bitmap (DT_RELR, glibc 2.36): the
  # loader applies the library's some 5,600 of them in a fraction of the
  # instructions. Only where the linker offers it.
  include(CheckLinkerFlag)
  check_linker_flag(C "-Wl,-z,pack-relative-relocs" TOLVANE_LINKER_PACKS_RELATIVE_RELOCS)
  if(TOLVANE_LINKER_PACKS_RELATIVE_RELOCS)
    target_link_options(Tolvane PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
  set(archives "")
  foreach(c IN LISTS components)
    list(APPEND archives $<TARGET_FILE:${c}>)
    target_link_libraries(Tolvane PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${c}>")
    # Callers see the public headers of every component.
    target_include_directories(Tolvane INTERFACE $<TARGET_PROPERTY:${c},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  # The library registers objects and extension methods in OpenSSL's
  # process-wide tables, which keep pointing into it: a host's dlclose must
  # not unmap it (nodelete makes dlclose leave it, and its dependencies, loaded).
  # References to the library's own exported functions, virtual tables and
  # type information are bound when the library is linked: some 2,900
  # symbols would otherwise be looked up by name whenever a host loads the
  # library, and a host's definition of the same name cannot take their
  # place. Type information compares by name, so a host's copy of a class's
  # tables still matches ours. The dynamic list keeps the global variables
  # (and the unique statics of inline functions) bound at load time: one
  # copy per process, also when a host copies one into its executable.
  set(dynamic_list ${CMAKE_BINARY_DIR}/libTolvane.dynlist)
  add_custom_command(OUTPUT ${dynamic_list}
    COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/dynamic_list.sh ${dynamic_list} ${CMAKE_NM} ${archives}
    DEPENDS ${components} ${CMAKE_SOURCE_DIR}/cmake/dynamic_list.sh
    COMMENT "Listing the global variables of libTolvane.so" VERBATIM)
  add_custom_target(TolvaneDynamicList DEPENDS ${dynamic_list})
  add_dependencies(Tolvane TolvaneDynamicList)
  set_property(TARGET Tolvane APPEND PROPERTY LINK_DEPENDS ${dynamic_list})
  target_link_options(Tolvane PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/libTolvane.map
    -Wl,--dynamic-list=${dynamic_list} -Wl,-z,nodelete -Wl,-O1)
  # clang leaves the sanitizer runtime out of shared objects; the fuzz
  # binaries bring it, so only the normal build insists on no undefined symbols.
  if(NOT TOLVANE_LIBFUZZER)
    target_link_options(Tolvane PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

function(tolvane_test name)
  if(NOT TOLVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TOLVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE Tolvane tolvane_testing GTest::gtest GTest::gtest_main ${ARG_LIBS})
  # One CTest test per binary: the cases of a binary share their suite
  # fixtures (keys, certificates, tokens) in one process.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  # Shared fixtures (keys, certificates) outlive a run in the build folder,
  # not in the temporary folder.
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "TOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOLVANE_FIXTURE_DIR=${CMAKE_BINARY_DIR}/test-fixtures"
    TIMEOUT 600)
endfunction()

# tolvane_link_check(LIBRARY ...)
#   Links every object of each static or object LIBRARY, with what the
#   library says it links and nothing more, into a program of its own
#   (LIBRARY_link_check) that the build makes, in every build type. A library
#   that uses another without saying so fails here. In the programs that link
#   it the fault shows or hides with the build type: whether the program's
#   own objects reference the other library depends on the optimisation
#   level, and Debian's GCC links with --as-needed (dropping a shared library
#   named before the archive that uses it) except in sanitizer builds.
function(tolvane_link_check)
  if(NOT TOLVANE_BUILD_TESTS)
    return()
  endif()
  foreach(library IN LISTS ARGN)
    set(check ${library}_link_check)
    add_executable(${check} ${CMAKE_SOURCE_DIR}/cmake/link_check_main.c)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      # An object library linked directly brings all of its objects.
      target_link_libraries(${check} PRIVATE ${library})
    else()
      target_link_libraries(${check} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
    endif()
  endforeach()
endfunction()

# tolvane_split_test(NAME SHARD FILTER [SHARD FILTER ...])
#   Runs the cases of test binary NAME that FILTER (a gtest filter) selects
#   as a CTest test NAME_SHARD of their own, so that slow cases run beside
#   the others; the test NAME keeps the cases no shard selects.
function(tolvane_split_test name)
  if(NOT TEST ${name})
    return()
  endif()
  get_test_property(${name} LABELS labels)
  get_test_property(${name} ENVIRONMENT environment)
  get_test_property(${name} TIMEOUT timeout)
  set(excluded "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args shard filter)
    add_test(NAME ${name}_${shard} COMMAND ${name} --gtest_brief=1 --gtest_filter=${filter})
    set_tests_properties(${name}_${shard} PROPERTIES
      LABELS "${labels}" ENVIRONMENT "${environment}" TIMEOUT ${timeout})
    string(APPEND excluded ":${filter}")
  endwhile()
  string(SUBSTRING "${excluded}" 1 -1 excluded)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${excluded}")
endfunction()

# tolvane_fuzz_target(NAME SOURCE)
#   A libFuzzer entry point (LLVMFuzzerTestOneInput). In the normal build a
#   replay driver feeds every file of fuzz/corpus/NAME to it as a test; with
#   TOLVANE_LIBFUZZER it is linked with libFuzzer for real fuzzing. A line
#   "// dictionary: DICT" in SOURCE names fuzz/dict/DICT.dict, which
#   scripts/fuzz.sh hands to libFuzzer and the replay checks and feeds too.
function(tolvane_fuzz_target name source)
  set(target fuzz_${name})
  file(STRINGS ${source} dict_lines REGEX "^// dictionary:")
  set(dict_args "")
  foreach(line IN LISTS dict_lines)
    string(REGEX REPLACE "^// dictionary:[ ]*" "" dict "${line}")
    list(APPEND dict_args -dict=${CMAKE_SOURCE_DIR}/fuzz/dict/${dict}.dict)
  endforeach()
  if(TOLVANE_LIBFUZZER)
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE Tolvane)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  elseif(TOLVANE_BUILD_TESTS)
    # The replay driver is compiled once for all targets.
    if(NOT TARGET tolvane_fuzz_replay_main)
      add_library(tolvane_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    endif()
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE Tolvane tolvane_fuzz_replay_main)
    add_test(NAME fuzz_replay.${name}
      COMMAND ${target} ${dict_args} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()

# Reads the "// requires: A B" line of a fuzz or benchmark source and tells
# whether every named component target exists in this build.
function(tolvane_requirements_met src out)
  file(STRINGS ${src} lines REGEX "^// requires:")
  set(ok TRUE)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^// requires:[ ]*" "" names "${line}")
    separate_arguments(names)
    foreach(n IN LISTS names)
      if(NOT TARGET ${n})
        set(ok FALSE)
      endif()
    endforeach()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# tolvane_globbed_component(NAME [DEPS ...])
#   A component whose sources are every .c/.cpp under src/ and whose tests
#   are one binary per tests/*.cpp (NAME_<stem>), each linking libTolvane.so.
#   tests/*.cpp files whose name starts with an underscore are helpers
#   compiled into every test binary of the component.
function(tolvane_globbed_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    return()  # nothing written yet
  endif()
  tolvane_component(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  set(helpers ${tests})
  list(FILTER helpers INCLUDE REGEX "/_[^/]*\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "/_[^/]*\\.cpp$")
  # The helpers are compiled once and their objects linked into every test
  # binary of the component.
  set(helper_target "")
  if(helpers AND TOLVANE_BUILD_TESTS)
    set(helper_target ${name}_test_helpers)
    add_library(${helper_target} OBJECT ${helpers})
    target_compile_options(${helper_target} PRIVATE ${TOLVANE_WARNINGS})
    target_include_directories(${helper_target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${helper_target} PUBLIC Tolvane tolvane_testing GTest::gtest ${ARG_TEST_LIBS})
    tolvane_link_check(${helper_target})
  endif()
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    tolvane_test(${name}_${stem} SOURCES ${t} LIBS ${helper_target} ${ARG_TEST_LIBS})
    if(TARGET ${name}_${stem})
      target_include_directories(${name}_${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
  endforeach()
endfunction()

# tolvane_git_revision(OUT FALLBACK)
#   The source tree's commit as "<12 hex digits> <commit time, ISO 8601>",
#   fixed when the build is configured, for the components' version texts.
#   Only the tree's own git checkout is asked: a tarball (also one unpacked
#   inside another repository) or a machine without git gives FALLBACK.
function(tolvane_git_revision out fallback)
  set(revision "${fallback}")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE top RESULT_VARIABLE top_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(top_rc EQUAL 0)
      get_filename_component(top "${top}" REALPATH)
      get_filename_component(src "${CMAKE_SOURCE_DIR}" REALPATH)
      if(top STREQUAL src)
        execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%H\ %cI
          WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE commit RESULT_VARIABLE commit_rc
          OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(commit_rc EQUAL 0 AND commit MATCHES "^([0-9a-f]+) (.+)$")
          string(SUBSTRING "${CMAKE_MATCH_1}" 0 12 hash)
          set(revision "${hash} ${CMAKE_MATCH_2}")
        endif()
      endif()
    endif()
  endif()
  set(${out} "${revision}" PARENT_SCOPE)
endfunction()
