# Checks that the engine library's defined dynamic symbols are exactly the C interface's list.
# Usage: cmake -DNM=<nm> -DLIBRARY=<path> -DEXPECTED=<list file> -P check_exported_symbols.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_output RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_output}")
set(defined)
foreach(line IN LISTS nm_lines)
  # "<address> <type> <name>[@@version]"
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ @]+)")
    list(APPEND defined ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT defined)
list(REMOVE_DUPLICATES defined)

file(STRINGS ${EXPECTED} expected)
list(SORT expected)

set(unexpected ${defined})
list(REMOVE_ITEM unexpected ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${defined})
if(unexpected OR missing)
  message(FATAL_ERROR "exported symbols differ\n  unexpected: ${unexpected}\n  missing: ${missing}")
endif()
list(LENGTH defined count)
message(STATUS "${count} exported symbols, as listed")
