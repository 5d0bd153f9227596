# torv_add_test(name sources... [LIBS libs...]): a GoogleTest executable registered with CTest.
function(torv_add_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
endfunction()

# torv_embed(target var file [file...]): turns data files into a C++ source defining
# `const std::string_view <var>` (one file) in namespace torv::embedded, built with our embed tool.
function(torv_embed out_var name)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  add_custom_command(
    OUTPUT ${src}
    COMMAND torv_embed ${src} ${name} ${ARGN}
    DEPENDS torv_embed ${ARGN}
    COMMENT "embedding ${name}"
    VERBATIM)
  set(${out_var} ${src} PARENT_SCOPE)
endfunction()
