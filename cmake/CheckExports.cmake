# Checks the functions and data a shared library defines in its dynamic symbol table.
#   cmake -DNM=nm -DLIBRARY=lib.so -DEXPECTED=list.txt -P CheckExports.cmake
#     exactly the names in the list (one a line), nothing more, nothing less
#   cmake -DNM=nm -DLIBRARY=lib.so -DNAMESPACE=varn -P CheckExports.cmake
#     only names of that C++ namespace, with their type information and virtual tables
if(NAMESPACE)
  set(demangle -C)
endif()
execute_process(COMMAND ${NM} -D --defined-only ${demangle} ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE ";" "," out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  # "<address> <kind> <name>"; keep code and data, not the linker's own marks
  if(line MATCHES "^[0-9a-f]+ [TtDdBbRrVvWwGgSsiu] (.+)$")
    string(REGEX REPLACE "@.*$" "" name "${CMAKE_MATCH_1}")
    list(APPEND found "${name}")
  endif()
endforeach()
list(FILTER found EXCLUDE REGEX "^(_init|_fini|_edata|_end|__bss_start)$")
list(SORT found)

if(NAMESPACE)
  set(foreign ${found})
  list(FILTER foreign EXCLUDE REGEX
       "^((typeinfo|typeinfo name|vtable|VTT|guard variable) for )?${NAMESPACE}::")
  list(LENGTH found n)
  if(n EQUAL 0)
    message(FATAL_ERROR "${LIBRARY} exports nothing")
  endif()
  if(foreign)
    list(JOIN foreign "\n    " text)
    message(FATAL_ERROR "exports outside ${NAMESPACE}::\n    ${text}")
  endif()
  message(STATUS "${n} exports, all of ${NAMESPACE}::")
  return()
endif()

file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  message(FATAL_ERROR "exports differ\n  unexpected: ${extra}\n  missing: ${missing}")
endif()
list(LENGTH found n)
message(STATUS "${n} exports as expected")
