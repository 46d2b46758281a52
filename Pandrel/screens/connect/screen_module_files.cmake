# The connect-iPhone step's part of the Pandrel.Screens module (included from the folder above): its
# view, the pairing link's share button with its clipboard copy, and the symbols they draw, kept
# beside the module's other symbols.
target_sources(pandrel_screens PRIVATE connect/pairing_link_clipboard.cpp connect/pairing_link_clipboard.h)
target_include_directories(pandrel_screens PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/connect)
set(connect_symbols arrow.triangle.2.circlepath checkmark shareplay)
set(connect_symbol_files "")
foreach(symbol IN LISTS connect_symbols)
  set_source_files_properties(connect/symbols/${symbol}.svg PROPERTIES QT_RESOURCE_ALIAS symbols/${symbol}.svg)
  list(APPEND connect_symbol_files connect/symbols/${symbol}.svg)
endforeach()
qt_target_qml_sources(pandrel_screens
  QML_FILES connect/ConnectIPhoneStepView.qml connect/AirDropShareButton.qml
  RESOURCES ${connect_symbol_files})
