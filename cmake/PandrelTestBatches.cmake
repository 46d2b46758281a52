# Run by CTest (script mode) before it runs a test executable's cases: lists the executable's GoogleTest
# cases and writes the CTest registration of their batches to OUTPUT.
#
# Each batch is one test suite, or a part of at most BATCH_MAX_CASES cases of a larger one, run in one process
# with a --gtest_filter naming its cases. Starting an instrumented test executable costs about half a
# second before the first case (mapping and relocating the binary, the sanitizer's set-up, the leak
# check at exit), and a Qt one more; one process per case spent a third of the run on that.
#
# Included with these variables set: BATCH_EXECUTABLE, BATCH_WORKING_DIRECTORY, BATCH_OUTPUT,
# BATCH_MAX_CASES, BATCH_FILTER (optional GoogleTest filter of the cases to register), BATCH_LABEL,
# BATCH_DESKTOP (true: each batch takes one desktop of the resource spec).

set(filter_argument "")
if(BATCH_FILTER)
  set(filter_argument "--gtest_filter=${BATCH_FILTER}")
endif()
execute_process(
  COMMAND "${BATCH_EXECUTABLE}" --gtest_list_tests ${filter_argument}
  WORKING_DIRECTORY "${BATCH_WORKING_DIRECTORY}"
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_result)
if(NOT listing_result EQUAL 0)
  message(FATAL_ERROR "listing the cases of ${BATCH_EXECUTABLE} failed (${listing_result}):\n${listing}${listing_errors}")
endif()

# The listing: a suite line ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."), then its cases indented
# by two spaces ("  Case" or "  Case/0  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(suite "")
set(cases "")
set(part 0)

# A batch is named after its suite, with the part number when the suite is split ("Suite#2"); a case
# of its own, after the case.
macro(flush_batch)
  if(cases)
    list(JOIN cases ":" case_filter)
    set(batch_name "${suite}")
    if(BATCH_MAX_CASES EQUAL 1)
      set(batch_name "${cases}")
    elseif(part GREATER 0)
      set(batch_name "${suite}#${part}")
    endif()
    string(APPEND script "add_test([==[${batch_name}]==] [==[${BATCH_EXECUTABLE}]==] [==[--gtest_filter=${case_filter}]==])\n")
    set(batch_properties "WORKING_DIRECTORY [==[${BATCH_WORKING_DIRECTORY}]==] LABELS [==[${BATCH_LABEL}]==]")
    if(BATCH_DESKTOP)
      string(APPEND batch_properties " RESOURCE_GROUPS desktop:1")
    endif()
    if(BATCH_MAX_CASES EQUAL 1)
      # A case of its own that skips itself shows as skipped. In a batch it counts as passed: the
      # output of a batch that also failed must never read as skipped.
      string(APPEND batch_properties " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
    endif()
    string(APPEND script "set_tests_properties([==[${batch_name}]==] PROPERTIES ${batch_properties})\n")
    set(cases "")
  endif()
endmacro()

foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  +(.+)$")
    set(case_name "${CMAKE_MATCH_1}")
    if(case_name MATCHES "^DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    list(LENGTH cases count)
    if(count EQUAL BATCH_MAX_CASES)
      if(part EQUAL 0)
        set(part 1)
      endif()
      flush_batch()
      math(EXPR part "${part} + 1")
    endif()
    list(APPEND cases "${suite}.${case_name}")
  elseif(line MATCHES "^([^ ].*)\\.$")
    flush_batch()
    set(suite "${CMAKE_MATCH_1}")
    set(part 0)
  endif()
endforeach()
flush_batch()
file(WRITE "${BATCH_OUTPUT}" "${script}")
