# torv_add_test(name sources... [LIBS libs...] [TSAN]): a GoogleTest executable registered
# with CTest under the label "unit"; TSAN also labels it "tsan", so `make test-tsan` builds
# and runs it under ThreadSanitizer.
function(torv_add_test name)
  cmake_parse_arguments(T "TSAN" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(T_TSAN)
    set_tests_properties(${name} PROPERTIES LABELS "unit;tsan" TIMEOUT 600)
    set_property(GLOBAL APPEND PROPERTY TORV_TSAN_TESTS ${name})
  else()
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
  endif()
endfunction()

# torv_embed(out_var name file) / torv_embed(out_var name --dir files...): turns data files
# into a generated C++ source (see tools/embed) and names it in out_var.
function(torv_embed out_var name)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  set(deps ${ARGN})
  list(REMOVE_ITEM deps --dir)
  add_custom_command(
    OUTPUT ${src}
    COMMAND torv_embed ${src} ${name} ${ARGN}
    DEPENDS torv_embed ${deps}
    COMMENT "embedding ${name}"
    VERBATIM)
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
