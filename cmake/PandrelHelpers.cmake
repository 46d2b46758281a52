# pandrel_test(NAME <name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [THREADED <filter>])
# Builds one GoogleTest executable and registers its cases with CTest under a layer label
# (engine, schema, sync, app, ui). With PANDREL_TEST_LABELS set and the label not in it, the executable
# is still defined (folders may refer to it) but left out of the default build and of CTest; except
# that when PANDREL_TEST_LABELS holds "threads" (the ThreadSanitizer build), an executable given
# THREADED (a GoogleTest filter naming its cases that run threads) is built, and only those cases are
# registered, under the label "threads".
function(pandrel_test)
  cmake_parse_arguments(T "ISOLATED" "NAME;LABEL;THREADED" "SOURCES;LIBS" ${ARGN})
  if(NOT PANDREL_BUILD_TESTS)
    return()
  endif()
  set(isolated "")
  if(T_ISOLATED)
    set(isolated ISOLATED)
  endif()
  if(PANDREL_TEST_LABELS AND NOT T_LABEL IN_LIST PANDREL_TEST_LABELS AND T_THREADED AND
     "threads" IN_LIST PANDREL_TEST_LABELS)
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pandrel_test_main)
    # A UI test keeps its desktop and its process per case (below) when run for its threads.
    if(T_LABEL STREQUAL "ui")
      set(isolated DESKTOP ISOLATED)
    endif()
    pandrel_register_test_batches(${T_NAME} LABEL threads FILTER "${T_THREADED}" ${isolated})
    return()
  endif()
  if(PANDREL_TEST_LABELS AND NOT T_LABEL IN_LIST PANDREL_TEST_LABELS)
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pandrel_test_main)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pandrel_test_main)
  # A UI test takes a whole desktop (an X display, its pointer, keyboard focus, stacking order and
  # clipboard) for itself, or a click or drag of one test lands on another's window. CTest hands out
  # the desktops of its resource spec file one per test: the current display alone by default
  # (testing/ui/one-desktop.json), several private ones under scripts/test. The test's main function
  # switches to the display it was given.
  # UI cases each start in a process of their own: a case's windows, pointer position and QML engine
  # would otherwise meet the next case.
  set(desktop "")
  if(T_LABEL STREQUAL "ui")
    set(desktop DESKTOP ISOLATED)
  endif()
  pandrel_register_test_batches(${T_NAME} LABEL ${T_LABEL} ${desktop} ${isolated})
endfunction()

# pandrel_register_test_batches(<target> LABEL <label> [FILTER <gtest filter>] [DESKTOP] [ISOLATED])
# Registers the GoogleTest cases of <target> with CTest in batches, each run in one process: a suite,
# or parts of at most eight cases of a larger one (cmake/PandrelTestBatches.cmake says why). ISOLATED
# gives every case a process of its own, for executables whose cases rely on starting in a fresh
# process (process-wide state, a single-threaded parent for what they fork). The cases are listed when
# CTest runs, from the executable as built, and again whenever it was rebuilt.
set(PANDREL_TEST_BATCHES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/PandrelTestBatches.cmake)
function(pandrel_register_test_batches target)
  cmake_parse_arguments(B "DESKTOP;ISOLATED" "LABEL;FILTER" "" ${ARGN})
  set(batches_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches_include.cmake")
  set(desktop FALSE)
  if(B_DESKTOP)
    set(desktop TRUE)
  endif()
  set(max_cases 8)
  if(B_ISOLATED)
    set(max_cases 1)
  endif()
  file(GENERATE OUTPUT "${include_file}" CONTENT "\
set(BATCH_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
if(NOT EXISTS \"\${BATCH_EXECUTABLE}\")
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
  return()
endif()
set(BATCH_OUTPUT [==[${batches_file}]==])
if(NOT EXISTS \"\${BATCH_OUTPUT}\" OR NOT \"\${BATCH_OUTPUT}\" IS_NEWER_THAN \"\${BATCH_EXECUTABLE}\"
   OR NOT \"\${BATCH_OUTPUT}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\"
   OR NOT \"\${BATCH_OUTPUT}\" IS_NEWER_THAN [==[${PANDREL_TEST_BATCHES_SCRIPT}]==])
  set(BATCH_WORKING_DIRECTORY [==[${CMAKE_CURRENT_SOURCE_DIR}]==])
  set(BATCH_MAX_CASES ${max_cases})
  set(BATCH_FILTER [==[${B_FILTER}]==])
  set(BATCH_LABEL [==[${B_LABEL}]==])
  set(BATCH_DESKTOP ${desktop})
  include([==[${PANDREL_TEST_BATCHES_SCRIPT}]==])
endif()
include(\"\${BATCH_OUTPUT}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# pandrel_app_info(<target> [IDENTIFIER <id>] [NAME <name>])
# Writes Info.plist (identifier, version, build, update signing key) beside the target's executable,
# where AppInfo (PandrelSync/core/app_info.h) reads it. The identifier defaults to com.pandrel.<target>;
# a NAME is written as both the bundle name and the display name.
set(PANDREL_BUILD_NUMBER "1" CACHE STRING "The build number written into each executable's Info.plist")
# The public half of the key that signs update archives (standard base64 of the 32-byte Ed25519 key).
# Without one, Info.plist keeps the unexpanded placeholder and the program runs without updates.
set(PANDREL_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 Ed25519 public key that update archives must be signed with")
function(pandrel_app_info target)
  cmake_parse_arguments(A "" "IDENTIFIER;NAME" "" ${ARGN})
  if(NOT A_IDENTIFIER)
    set(A_IDENTIFIER "com.pandrel.${target}")
  endif()
  if(PANDREL_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/=]+$")
    set(update_key "${PANDREL_UPDATE_PUBLIC_KEY}")
  else()
    set(update_key "$(PANDREL_UPDATE_PUBLIC_KEY)")
  endif()
  set(name_entries "")
  if(A_NAME)
    set(name_entries "  <key>CFBundleName</key>
  <string>${A_NAME}</string>
  <key>CFBundleDisplayName</key>
  <string>${A_NAME}</string>
")
  endif()
  set(plist_text "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<plist version=\"1.0\">
<dict>
  <key>CFBundleIdentifier</key>
  <string>${A_IDENTIFIER}</string>
${name_entries}  <key>CFBundleShortVersionString</key>
  <string>${PROJECT_VERSION}</string>
  <key>CFBundleVersion</key>
  <string>${PANDREL_BUILD_NUMBER}</string>
  <key>PandrelUpdatePublicEDKey</key>
  <string>${update_key}</string>
</dict>
</plist>
")
  file(GENERATE OUTPUT "$<TARGET_FILE_DIR:${target}>/Info.plist" CONTENT "${plist_text}")
endfunction()
