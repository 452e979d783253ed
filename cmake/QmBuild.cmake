# Helpers shared by every folder's CMakeLists.txt.
#
#   qm_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#       one library per folder.  Every target includes from the repository
#       root: #include "platform/log/log.h".
#   qm_executable(NAME [INSTALL] SOURCES ... [DEPS ...])
#       a program; INSTALL puts it in the prefix's sbin on `cmake --install`
#       (the mount, check and format programs: mount(8), fsck(8) and mkfs(8)
#       look for <tool>.<type> there).
#   qm_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [FIXTURES ...] [TIMEOUT s]
#           [COST s])
#       a GoogleTest program; each TEST becomes a CTest test.  LABELS
#       "concurrency" also puts it into the ThreadSanitizer run, "heavy" keeps
#       it out of the default run.  FIXTURES names CTest fixtures it needs
#       (for example "ntfs_images").  COST: about how long the program's
#       longest test takes under the AddressSanitizer build, for a program
#       with tests of a minute or more (see below).
#   qm_test_group(NAME SOURCES ... [DEPS ...] [as qm_test])
#       a folder's unit tests as one program (see below).
#   qm_test_group_member(NAME SOURCES ... [DEPS ...])
#       a subfolder's test files that join the group NAME a folder above
#       makes after its subfolders; their tests keep their names.
#   qm_concurrency_programs(TARGET ...)
#       programs that tests labelled "concurrency" run (a mount helper, a
#       checker): the ThreadSanitizer build makes them with those tests.
#   qm_fuzzer(NAME SOURCES ... [DEPS ...])
#       a libFuzzer target (QM_BUILD_FUZZ) or, in ordinary builds, the same
#       entry point driven by a small replay-and-mutate runner as a CTest test.

set(QM_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(QM_WARNINGS_AS_ERRORS)
  list(APPEND QM_WARNINGS -Werror)
endif()
# Known false positives of one compiler version, kept here and nowhere else;
# the code they point at stays as it is.
#   g++ 12 at -O3, all inside inlined standard-library code: -Wrestrict in
#   std::string concatenation (operator+ of strings and literals), and
#   -Warray-bounds and -Wstringop-overread in std::vector::insert of a range
#   that reallocates; -Wstringop-overflow at -O2 in the move of a string
#   made by operator+ of a string and a literal.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QM_WARNINGS -Wno-restrict -Wno-array-bounds -Wno-stringop-overread
       -Wno-stringop-overflow)
endif()

# GCC collects its own garbage whenever its heap has grown past a floor
# (128 MiB, the default for a machine of 1 GiB or more) and doubled since the
# last collection.  A sanitizer build's larger compiles (the coordinating
# folders' and the test programs' shared compiles) allocate 1-3 GiB each, and
# the collections were 5-6 % of their compile time; a floor of 512 MiB takes
# about 5-7 % off such a compile for about 10 % more peak memory (1.07 ->
# 1.16 GiB for one of the app core's test compiles).  The compiled code is
# the same.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-heapsize=524288)
endif()

# LLVM's linker where it is installed (scripts/bootstrap installs it): it
# links a sanitizer build's test programs in about a third of the time of
# the default linker, and the output is the same.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QM_HAVE_LLD)
if(QM_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(QM_SANITIZE)
  string(REPLACE ";" "," _qm_san "${QM_SANITIZE}")
  add_compile_options(-fsanitize=${_qm_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_qm_san})
endif()

if(QM_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The AddressSanitizer build's programs are linked at a fixed address.  A
# position-independent program of this size has over a million relative
# relocations, which the loader applies (touching every page of its data) at
# every start: a third of a test process's start-up, paid by each of the two
# thousand test cases and each of the many programs they run.  The code
# itself stays position-independent; the installed programs of a release
# build are not affected.
if(QM_SANITIZE MATCHES "address" AND NOT QM_BUILD_FUZZ)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

set_property(GLOBAL PROPERTY QM_CONCURRENCY_TESTS "")
set_property(GLOBAL PROPERTY QM_CONCURRENCY_PROGRAMS "")

function(qm_concurrency_programs)
  set_property(GLOBAL APPEND PROPERTY QM_CONCURRENCY_PROGRAMS ${ARGN})
endfunction()

# The folders of code that decides and coordinates rather than computes
# (the helper daemon, its protocol kit, the app's core, the disk lab): their
# tests spend their time waiting on processes, sockets and clocks, not in
# this code.  Two things make them cheaper to build:
# - Under the sanitizers of the test builds they compile without
#   optimisation, which takes 35-45 % less compile time on their
#   template-heavy files and keeps every sanitizer check; the file-system
#   code keeps the presets' -O1, and the fuzz build keeps it (fuzzers need
#   the speed) everywhere but in the daemon's own code (below).
# - Their libraries are built a few files to a compile (CMake's unity
#   build): nearly every file includes the JSON library and much of the
#   standard library, whose parsing and template instances were half of
#   each file's compile time, once per file.  A file's own names stay in
#   its own namespaces, as everywhere; a file that cannot share a compile
#   says so with SKIP_UNITY_BUILD_INCLUSION.  GCC takes every file of such a
#   compile but the first for a header, and would warn of a coroutine frame
#   holding a type of the file's anonymous namespace, which is sound in a
#   source file: that one warning is off there.
set(QM_COORDINATING_FOLDERS QuillmereHelper QuillmereHelperKit QuillmereCore disklab)
function(_qm_coordinating name result)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  if(top IN_LIST QM_COORDINATING_FOLDERS)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(_qm_folder_options name)
  _qm_coordinating(${name} coordinating)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(coordinating AND QM_SANITIZE AND NOT QM_BUILD_FUZZ)
    target_compile_options(${name} PRIVATE -O0)
  elseif(QM_BUILD_FUZZ AND rel MATCHES "^QuillmereHelper(/|$)")
    # The daemon's own code is in the fuzz build only for the intake
    # fuzzer, whose parsers of untrusted bytes are the helper kit's (kept at
    # -O1); the rest of the daemon, 40 % of the fuzz build's compile time,
    # builds in 40 % less time without optimisation.
    target_compile_options(${name} PRIVATE -O0)
  endif()
endfunction()

function(qm_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  _qm_folder_options(${name})
  _qm_coordinating(${name} coordinating)
  if(coordinating)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
  if(QM_TEST_CHANNEL)
    target_compile_definitions(${name} PUBLIC QM_TEST_CHANNEL=1)
  endif()
endfunction()

function(qm_executable name)
  cmake_parse_arguments(A "INSTALL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  _qm_folder_options(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  endif()
  # The one version of the project, which every program's --version prints.
  target_compile_definitions(${name} PRIVATE QM_PROJECT_VERSION="${PROJECT_VERSION}")
endfunction()

# Test programs, as opposed to the code they test.  Their own code is
# compiled without optimisation in the sanitizer builds: the code under test
# keeps the presets' -O1, while the test files (two thirds of a sanitizer
# build's compile time, most of it the optimiser working through GoogleTest's
# and the standard library's templates) build in about 40 % less time; a
# sanitizer run's time goes into the code under test, not the test files.
# Every test program is also compiled as position-independent code (not
# only executable): libraries such as Qt add -fPIC to whoever links them, and
# a precompiled header serves only files compiled with the same setting.
set(QM_TEST_CODE_OPTIONS -fPIC)
if(QM_SANITIZE)
  list(APPEND QM_TEST_CODE_OPTIONS -O0)
endif()

# Every test program includes GoogleTest's header, and those of the helper
# kit and above the JSON library's; parsing them is most of the compile time
# of a small test file.  One precompiled copy of both, made once for a
# program of its own that is never run, serves every test program.  The compiler
# checks that a precompiled header fits the file's options and parses the
# header itself where it does not, so this only ever changes the build time.
function(_qm_test_pch name)
  if(NOT TARGET qm_gtest_pch)
    set(src ${CMAKE_BINARY_DIR}/qm_gtest_pch.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// The owner of the test programs' precompiled GoogleTest header.\n")
    endif()
    add_executable(qm_gtest_pch EXCLUDE_FROM_ALL ${src})
    target_compile_options(qm_gtest_pch PRIVATE ${QM_WARNINGS} ${QM_TEST_CODE_OPTIONS})
    target_link_libraries(qm_gtest_pch PRIVATE GTest::gtest GTest::gtest_main)
    target_precompile_headers(qm_gtest_pch PRIVATE <gtest/gtest.h> <nlohmann/json.hpp>)
  endif()
  target_precompile_headers(${name} REUSE_FROM qm_gtest_pch)
endfunction()

function(qm_test name)
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;FIXTURES;RESOURCE_LOCK" ${ARGN})
  # The ThreadSanitizer build carries only the concurrency tests.
  if(QM_SANITIZE STREQUAL "thread" AND NOT "concurrency" IN_LIST A_LABELS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS} ${QM_TEST_CODE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  _qm_test_pch(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
  if(A_RESOURCE_LOCK)
    # Tests that share a lock run one at a time; a high cost makes CTest
    # start them first, so that their chain runs beside the other tests
    # instead of trailing the run on a machine with few processors.
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}" COST 1000)
  elseif(A_COST)
    # CTest starts the tests of higher cost first.  A fresh build tree has no
    # record of earlier runs' times, so it would start the tests in the order
    # they were registered, and a test of minutes started among the last
    # would run on alone at the end of the run on a machine with few
    # processors.
    list(APPEND props COST ${A_COST})
  endif()
  # One variable only: a list here would be split by the discovery step.
  list(APPEND props ENVIRONMENT "QM_FIXTURE_DIR=${QM_FIXTURE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
  if("concurrency" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY QM_CONCURRENCY_TESTS ${name})
  endif()
endfunction()

# The unit tests of a folder as one program, built a few files to a compile
# like the coordinating folders' libraries: each of their files includes the
# same framework, JSON and folder headers, and instantiates the same
# templates, which was most of a test file's compile time, and each program
# was one more sanitizer link.  CTest still runs every test case on its own.
# The files keep their names in their own anonymous namespaces; where two
# files' helpers share a name, one keeps them in a namespace named after the
# file around its anonymous one; a file that cannot share a compile at all
# says so with SKIP_UNITY_BUILD_INCLUSION.
function(qm_test_group name)
  cmake_parse_arguments(G "" "" "SOURCES;DEPS" ${ARGN})
  get_property(member_sources GLOBAL PROPERTY QM_TEST_GROUP_SOURCES_${name})
  get_property(member_deps GLOBAL PROPERTY QM_TEST_GROUP_DEPS_${name})
  set(deps ${G_DEPS} ${member_deps})
  if(deps)
    list(REMOVE_DUPLICATES deps)
  endif()
  qm_test(${name} SOURCES ${G_SOURCES} ${member_sources} DEPS ${deps} ${G_UNPARSED_ARGUMENTS})
  if(TARGET ${name})
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Test files of a subfolder that join the group program a folder above makes
# (qm_test_group with the same name, called after qm_add_subdirectories), with
# the libraries they need.
function(qm_test_group_member name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  foreach(s ${A_SOURCES})
    get_filename_component(s ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY QM_TEST_GROUP_SOURCES_${name} ${s})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QM_TEST_GROUP_DEPS_${name} ${A_DEPS})
endfunction()

function(qm_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(QM_BUILD_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${QM_WARNINGS})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QM_FUZZERS ${name})
  elseif(QM_BUILD_TESTS)
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${QM_WARNINGS})
    target_link_libraries(${name} PRIVATE ${A_DEPS} qm_fuzz_replay)
    add_test(NAME fuzz.${name}
             COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# Called once at the end of the top-level CMakeLists.txt.
function(qm_finish_targets)
  get_property(tests GLOBAL PROPERTY QM_CONCURRENCY_TESTS)
  add_custom_target(concurrency_tests)
  if(tests)
    add_dependencies(concurrency_tests ${tests})
  endif()
  get_property(programs GLOBAL PROPERTY QM_CONCURRENCY_PROGRAMS)
  if(programs)
    add_dependencies(concurrency_tests ${programs})
  endif()
  get_property(fuzzers GLOBAL PROPERTY QM_FUZZERS)
  add_custom_target(fuzzers)
  if(fuzzers)
    add_dependencies(fuzzers ${fuzzers})
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a
# CMakeLists.txt, in name order, so that areas can add folders without
# touching their parent's list.
function(qm_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND
       EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
