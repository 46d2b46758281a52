# Qt for the application, the nebula and the UI tests: one find_package for every folder that
# includes this, and the precompiled header every Qt target shares (Qt's headers dominate their
# compile time).
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick ShaderTools Test)
# QShader (the compiled shaders a scene-graph material hands the renderer) is public only from Qt 6.6;
# on Debian 12's 6.4 it comes from the private headers (qt6-base-private-dev, target Qt6::GuiPrivate).
# Folders that include this are Qt folders: moc runs on their targets.
set(CMAKE_AUTOMOC ON)
# Qt's signal keywords are macros ("emit") that clash with the log API's names: Q_SIGNALS, Q_EMIT.
add_compile_definitions(QT_NO_KEYWORDS)
# Qt's atomics use fences ThreadSanitizer does not model; GCC warns on each use in the thread build
# (clang has no such warning). Qt's own synchronisation is covered by scripts/tsan-suppressions.txt.
if(PANDREL_SANITIZE_THREAD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-tsan)
endif()

# pandrel_qt_target(<target>): moc on, and the shared precompiled Qt header.
function(pandrel_qt_target target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_precompile_headers(${target} PRIVATE
    <QtCore/QObject> <QtCore/QString> <QtGui/QImage> <QtQuick/QQuickItem> <QtQuick/QQuickWindow>)
endfunction()
