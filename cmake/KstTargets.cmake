# Helpers shared by every directory of the tree.

# Includes are written from these roots: "platform/errors.h", "vn/vnArg.h",
# "jvo/log/Log.h", "base/Status.h" (the SDK), "cssl/...", "qnrt-websocket/...",
# and generated schema headers as "hyv/low/pb/client/....pb.h".
set(KST_INCLUDE_DIRS ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/hyv-sdk/src)

# kst_library(NAME DIRS dir... [GLOB_EXCLUDE regex] DEPS ...)
# A static library made of every .cpp below the given directories (relative to
# the current source directory). Headers are found from the repository root,
# so includes read "vn/vnArg.h", "platform/errors.h", "hyv-sdk/src/base/...".
function(kst_library name)
  cmake_parse_arguments(A "" "EXCLUDE" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_DIRS)
    set(A_DIRS .)
  endif()
  set(srcs)
  foreach(d IN LISTS A_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${KST_INCLUDE_DIRS})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${KST_INCLUDE_DIRS})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# kst_test(NAME SOURCES src... DEPS lib... [TIMEOUT seconds] [ENV VAR=value...])
# One GoogleTest executable registered as one CTest test.
function(kst_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${KST_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KST_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KST_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers"
    KST_SYSTEM_PYTHON="/usr/bin/python3")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
endfunction()

# kst_benchmark(NAME SOURCES src... DEPS lib...): built, never run by CTest.
function(kst_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${KST_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/bench)
endfunction()

# Adds every immediate subdirectory that has a CMakeLists.txt, in name order.
function(kst_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(c IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()

# kst_glob_tests(PREFIX DEPS lib... [ENV ...]): every *_test.cpp in the current folder becomes one
# test executable <PREFIX>_<stem>, so adding a test file needs no CMake edit. Subfolders with a
# CMakeLists.txt of their own (for tests that need more) are added too.
function(kst_glob_tests prefix)
  cmake_parse_arguments(A "" "TIMEOUT" "DEPS;ENV" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(SORT files)
  foreach(f IN LISTS files)
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    kst_test(${prefix}_${stem} SOURCES ${f} DEPS ${A_DEPS} TIMEOUT ${A_TIMEOUT} ENV ${A_ENV})
  endforeach()
  kst_add_subdirectories()
endfunction()

# kst_glob_benchmarks(PREFIX DEPS lib...): every *_bench.cpp in the current folder is one program.
function(kst_glob_benchmarks prefix)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  list(SORT files)
  foreach(f IN LISTS files)
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "_bench$" "" stem ${stem})
    kst_benchmark(${prefix}_${stem}_bench SOURCES ${f} DEPS ${A_DEPS})
  endforeach()
  kst_add_subdirectories()
endfunction()
