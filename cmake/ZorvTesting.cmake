# zorv_add_test(NAME <target> SOURCES <files...> [LIBS <targets...>] [PROPERTIES ...])
# One GoogleTest executable per area; each test case becomes a CTest test.
# The public test vectors (json/, url/, crypto/) live in the checkout, so a
# fresh clone tests with nothing beside it. A plain variable, not a cache
# entry: an older build folder's cached path is not used.
set(ZORV_VECTORS_DIR "${PROJECT_SOURCE_DIR}/tests/vectors")

function(zorv_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads zorv_warnings)
  target_compile_definitions(${T_NAME} PRIVATE ZORV_VECTORS_DIR="${ZORV_VECTORS_DIR}")
  # Cross-built tests are listed when CTest runs (under the emulator), not
  # after every link.
  if(CMAKE_CROSSCOMPILING)
    set(discovery_mode PRE_TEST)
  else()
    set(discovery_mode POST_BUILD)
  endif()
  gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_TIMEOUT 120
                       DISCOVERY_MODE ${discovery_mode} PROPERTIES ${T_PROPERTIES})
endfunction()
