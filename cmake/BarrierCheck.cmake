# The exception barrier at each C library's boundary: every exported function is the barrier
# itself or says why it cannot throw (cmake/check_barrier.py), and clang-tidy's
# bugprone-exception-escape finds no throw that can be seen from any of them. The functions are
# read from the built library, so a new export is held to it without a list to keep.
#   varn_barrier_test(<shared library> SOURCES <folders...> [FORWARDER <macro>] LABELS <labels...>)
function(varn_barrier_test target)
  cmake_parse_arguments(B "" "FORWARDER" "SOURCES;LABELS" ${ARGN})
  if(NOT VARN_TESTS OR NOT TARGET ${target})
    return()
  endif()
  find_program(VARN_PYTHON NAMES python3 REQUIRED)
  find_program(VARN_CLANG_TIDY NAMES clang-tidy-14 clang-tidy REQUIRED)
  find_program(VARN_NM NAMES nm REQUIRED)
  set(forwarder)
  if(B_FORWARDER)
    set(forwarder --forwarder ${B_FORWARDER})
  endif()
  add_test(NAME ${target}_barrier
    COMMAND ${VARN_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/check_barrier.py --nm ${VARN_NM}
            --library $<TARGET_FILE:${target}> --sources ${B_SOURCES} ${forwarder}
            --clang-tidy ${VARN_CLANG_TIDY} --build-dir ${CMAKE_BINARY_DIR})
  set_tests_properties(${target}_barrier PROPERTIES LABELS "${B_LABELS}")
endfunction()

set(_src ${CMAKE_SOURCE_DIR})
varn_barrier_test(VARNLIB32 SOURCES ${_src}/proxy/src ${_src}/smartcard/src ${_src}/common/src
                  LABELS proxy)
varn_barrier_test(AZPOL32 SOURCES ${_src}/gaa/src LABELS gaa)
varn_barrier_test(VARNMECH32 SOURCES ${_src}/gss-mech/src LABELS gss-mech)
foreach(shim VARNGSS32 mechpick32)
  varn_barrier_test(${shim} SOURCES ${_src}/gss-shims/src FORWARDER VARN_GSS_FORWARD
                    LABELS gss-shims)
endforeach()
