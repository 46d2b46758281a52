# pandrel_test(NAME <name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [THREADED <filter>])
# Builds one GoogleTest executable and registers its cases with CTest under a layer label
# (engine, schema, sync, app, ui). With PANDREL_TEST_LABELS set and the label not in it, the executable
# is still defined (folders may refer to it) but left out of the default build and of CTest; except
# that when PANDREL_TEST_LABELS holds "threads" (the ThreadSanitizer build), an executable given
# THREADED (a GoogleTest filter naming its cases that run threads) is built, and only those cases are
# registered, under the label "threads".
function(pandrel_test)
  cmake_parse_arguments(T "" "NAME;LABEL;THREADED" "SOURCES;LIBS" ${ARGN})
  if(NOT PANDREL_BUILD_TESTS)
    return()
  endif()
  if(PANDREL_TEST_LABELS AND NOT T_LABEL IN_LIST PANDREL_TEST_LABELS AND T_THREADED AND
     "threads" IN_LIST PANDREL_TEST_LABELS)
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pandrel_test_main)
    gtest_discover_tests(${T_NAME}
      TEST_FILTER "${T_THREADED}"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS threads
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    return()
  endif()
  if(PANDREL_TEST_LABELS AND NOT T_LABEL IN_LIST PANDREL_TEST_LABELS)
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pandrel_test_main)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pandrel_test_main)
  # UI tests share one X display, its pointer, keyboard focus and stacking order: one at a time, or
  # a click or drag of one test lands on another's window.
  set(properties LABELS ${T_LABEL})
  if(T_LABEL STREQUAL "ui")
    list(APPEND properties RESOURCE_LOCK desktop)
  endif()
  # Listing a binary's tests starts it once; a heavy one (libtorch, Qt) on a loaded machine can take
  # longer than CTest's default of 5 s, which would abort the whole run.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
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
