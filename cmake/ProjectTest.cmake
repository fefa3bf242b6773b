include(GoogleTest)

# project_test(NAME SOURCES a.cpp ... LIBS x y ...)
# A GoogleTest executable whose cases are registered with CTest one by one. Every test links the
# test support of testsupport/ (and its main).
function(project_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} testsupport_main GTest::gtest
    Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PROJECT1_BINARY_DIR="${PROJECT_BINARY_DIR}" PROJECT1_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
