# Unity builds: a target's sources are compiled in batches of TORV_UNITY_BATCH, one compiler
# run per batch, so nlohmann/json, fmt and GoogleTest are parsed, and their templates
# instantiated and optimised, once per batch rather than once per source. The test programs
# are built this way in every tree; the sanitizer and fuzz trees build everything this way,
# since there every source costs two to three times its normal compile. The libraries and
# programs of the normal tree stay one source per compiler run: that tree ships torv-mcp,
# and a source there sees only its own file's helpers. A source that cannot join a batch
# says so with SKIP_UNITY_BUILD_INCLUSION.
option(TORV_UNITY "compile sources in batches (unity builds) where it pays" ON)
set(TORV_UNITY_BATCH 6 CACHE STRING "sources per unity batch")
if(TORV_UNITY AND TORV_SANITIZE)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TORV_UNITY_BATCH})
endif()

# torv_add_test(name sources... [LIBS libs...] [TSAN]): a GoogleTest executable registered
# with CTest under the label "unit"; TSAN also labels it "tsan", so `make test-tsan` builds
# and runs it under ThreadSanitizer.
function(torv_add_test name)
  cmake_parse_arguments(T "TSAN" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${TORV_LEAN_DEBUG})
  if(TORV_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TORV_UNITY_BATCH})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_property(GLOBAL APPEND PROPERTY TORV_UNIT_TESTS ${name})
  if(T_TSAN)
    set_tests_properties(${name} PROPERTIES LABELS "unit;tsan" TIMEOUT 600)
    set_property(GLOBAL APPEND PROPERTY TORV_TSAN_TESTS ${name})
  else()
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
  endif()
endfunction()

# torv_embed(out_var name file) / torv_embed(out_var name --dir files...): turns data files
# into a generated C++ source (see buildtools/embed) and names it in out_var.
function(torv_embed out_var name)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  set(deps ${ARGN})
  list(REMOVE_ITEM deps --dir)
  add_custom_command(
    OUTPUT ${src}
    COMMAND torv-embed ${src} ${name} ${ARGN}
    DEPENDS torv-embed ${deps}
    COMMENT "embedding ${name}"
    VERBATIM)
  # Data only: nothing a batch could share, and every such source names its bytes alike.
  set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set(${out_var} ${src} PARENT_SCOPE)
endfunction()

# torv_find_node(): sets NODE to the node program, for the tests that run on node (the
# official MCP TypeScript SDK against torv-mcp and the framework, the schema checks). Without
# node the configuration fails rather than leave those tests out in silence, unless
# TORV_ALLOW_MISSING_NODE is ON.
option(TORV_ALLOW_MISSING_NODE "configure without node, leaving out the tests that run on node" OFF)
function(torv_find_node)
  find_program(NODE node)
  if(NOT NODE AND NOT TORV_ALLOW_MISSING_NODE)
    message(FATAL_ERROR "node was not found on PATH, so the tests that run on node (e2e_node_session, "
                        "e2e_node_scope, mcp_node_e2e, openapi_valid, tool_schemas_valid) cannot be registered. "
                        "Install Node.js (and run scripts/setup), or configure with -DTORV_ALLOW_MISSING_NODE=ON "
                        "to leave them out.")
  endif()
endfunction()

# Precompiled headers. Nearly every source includes nlohmann/json (through base/json.h) and
# fmt, and every test GoogleTest; parsing them again for each of the ~150 sources of every
# build tree was a large part of a clean build. Two shared headers are compiled once per
# tree, one for the libraries and programs, one for the tests (GoogleTest's definitions
# differ), and reused by every target with the same flags. TORV_PCH=OFF turns it off.
option(TORV_PCH "precompile the third-party headers shared by most sources" OFF)

# ccache refuses to cache sources that use a precompiled header unless told that the
# header's definitions and time macros may be ignored.
if(TORV_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
                                  ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(torv_pch_headers <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <set>
                     <string> <string_view> <thread> <vector> <nlohmann/json.hpp> <fmt/format.h>)

# torv_use_pch(): called once at the end of the top CMakeLists; gives every target of the
# tree that links our libraries the matching shared header.
function(torv_use_pch)
  if(NOT TORV_PCH OR NOT TARGET torv_base)
    return()
  endif()
  set(dummy ${CMAKE_BINARY_DIR}/torv_pch.cpp)
  if(NOT EXISTS ${dummy})
    file(WRITE ${dummy} "// the precompiled headers' own source\n")
  endif()
  add_library(torv_pch_lib STATIC ${dummy})
  target_link_libraries(torv_pch_lib PRIVATE torv_base)
  target_precompile_headers(torv_pch_lib PRIVATE ${torv_pch_headers})
  add_library(torv_pch_test STATIC ${dummy})
  target_link_libraries(torv_pch_test PRIVATE torv_base GTest::gtest GTest::gmock)
  target_precompile_headers(torv_pch_test PRIVATE ${torv_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)

  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t MATCHES "^torv_pch_")
        continue()
      endif()
      # Only targets that link our libraries (and so fmt's definitions) can reuse the header.
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(NOT libs)
        continue()
      endif()
      set(ours OFF)
      foreach(l ${libs})
        if(l MATCHES "^torv_")
          set(ours ON)
        endif()
      endforeach()
      if(NOT ours)
        continue()
      endif()
      if("GTest::gtest" IN_LIST libs)
        target_precompile_headers(${t} REUSE_FROM torv_pch_test)
      else()
        target_precompile_headers(${t} REUSE_FROM torv_pch_lib)
      endif()
    endforeach()
  endwhile()
endfunction()
