# varn_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [SERIAL])
# Builds a GoogleTest binary into build/tests and registers each of its cases with CTest.
# SERIAL runs its cases alone: tests that drive a real X server by timing keep to their pace only
# on a machine that is not busy with the rest of the suite.
function(varn_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VARN_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VARN_BUILD_DIR="${CMAKE_BINARY_DIR}" VARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 RUN_SERIAL ${T_SERIAL})
endfunction()

# varn_version_script(<shared library> <map file>)
# Lets out of the library only the names the map lists (its last word is always `local: *;`).
function(varn_version_script target map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# varn_exports_test(<shared library> LIST <file> | NAMESPACE <C++ namespace> [LABELS <labels...>])
# A test that the library's dynamic symbol table (nm -D --defined-only) holds exactly the names
# in LIST, or, for a C++ interface, only names of NAMESPACE (with their type information).
function(varn_exports_test target)
  cmake_parse_arguments(E "" "LIST;NAMESPACE" "LABELS" ${ARGN})
  if(NOT VARN_TESTS)
    return()
  endif()
  find_program(VARN_NM NAMES nm REQUIRED)
  add_test(NAME ${target}_exports
    COMMAND ${CMAKE_COMMAND} -DNM=${VARN_NM} -DLIBRARY=$<TARGET_FILE:${target}>
            -DEXPECTED=${E_LIST} -DNAMESPACE=${E_NAMESPACE}
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckExports.cmake)
  set_tests_properties(${target}_exports PROPERTIES LABELS "${E_LABELS}")
endfunction()
