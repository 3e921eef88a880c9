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

# varn_add_library(<name> SOURCES <files...> EXPORTS <version script>
#   [OBJECTS <object libraries...>] [INCLUDE <folder>] [API <targets...>] [COMPILE <targets...>]
#   [LINK <targets...>] [DEFINITIONS <definitions...>] [CORE <name>] [OUTPUT_NAME <name>]
#   [NAMESPACE <C++ namespace>] [LABELS <labels...>])
# The one recipe for the kit's shared libraries:
#   <name>_objects  SOURCES compiled once, src/ private to them;
#   <name>          the shared library of those objects and of the OBJECTS sets of other folders,
#                   soname 1, with the version script and no undefined symbols;
#   CORE            a static core of the same objects for tests, benchmarks and fuzz targets,
#                   internals (src/) reachable; linked whole, so that its library constructors
#                   run as in the shared library;
#   <name>_exports  the test that the library defines exactly the names its version script
#                   lists, each under the script's version node (with NAMESPACE: only names of
#                   that C++ namespace, under the node).
# INCLUDE is the public header folder (installed as include/varn), API what those headers need;
# COMPILE is what the objects are built against (the core's users link it too), LINK what the
# shared library alone links.
function(varn_add_library name)
  cmake_parse_arguments(L "" "EXPORTS;INCLUDE;CORE;OUTPUT_NAME;NAMESPACE"
                        "SOURCES;OBJECTS;API;COMPILE;LINK;DEFINITIONS;LABELS" ${ARGN})
  if(NOT L_SOURCES OR NOT L_EXPORTS)
    message(FATAL_ERROR "varn_add_library(${name}): SOURCES and EXPORTS are needed")
  endif()
  get_filename_component(script ${L_EXPORTS} ABSOLUTE)

  set(objects ${name}_objects)
  add_library(${objects} OBJECT ${L_SOURCES})
  target_include_directories(${objects} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${objects} PUBLIC ${L_API} ${L_COMPILE})
  target_compile_definitions(${objects} PRIVATE ${L_DEFINITIONS})
  set(all $<TARGET_OBJECTS:${objects}>)
  foreach(o IN LISTS L_OBJECTS)
    list(APPEND all $<TARGET_OBJECTS:${o}>)
  endforeach()

  add_library(${name} SHARED ${all})
  target_link_libraries(${name} PUBLIC ${L_API} PRIVATE ${L_LINK})
  if(L_INCLUDE)
    get_filename_component(include ${L_INCLUDE} ABSOLUTE)
    target_include_directories(${objects} PUBLIC $<BUILD_INTERFACE:${include}>)
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${include}>
                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/varn>)
  endif()
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1)
  if(L_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${L_OUTPUT_NAME})
  endif()
  target_link_options(${name} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
  if(NOT VARN_SANITIZE AND NOT VARN_FUZZ)
    # (with sanitizers, clang leaves their runtime to the program that loads the library)
    target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  endif()

  if(L_CORE)
    # Linked directly, object libraries put their objects into the archive.
    add_library(${L_CORE}_archive STATIC)
    target_link_libraries(${L_CORE}_archive PUBLIC ${objects} ${L_OBJECTS})
    target_include_directories(${L_CORE}_archive PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    add_library(${L_CORE} INTERFACE)
    target_link_libraries(${L_CORE} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${L_CORE}_archive>")
  endif()

  if(VARN_TESTS)
    find_program(VARN_OBJDUMP NAMES objdump REQUIRED)
    add_test(NAME ${name}_exports
      COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${VARN_OBJDUMP} -DLIBRARY=$<TARGET_FILE:${name}>
              -DSCRIPT=${script} -DNAMESPACE=${L_NAMESPACE}
              -P ${CMAKE_SOURCE_DIR}/cmake/CheckExports.cmake)
    set_tests_properties(${name}_exports PROPERTIES LABELS "${L_LABELS}")
  endif()
endfunction()
