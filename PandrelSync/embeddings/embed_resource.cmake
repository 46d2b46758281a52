# cmake -DINPUT=<file> -DTEMPLATE=<.cpp.in> -DOUTPUT=<.cpp> -P embed_resource.cmake
# Writes OUTPUT from TEMPLATE with @PANDREL_RESOURCE_BYTES@ replaced by INPUT's bytes as a C array
# (followed by a terminating 0 that the accessor leaves out).
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," PANDREL_RESOURCE_BYTES "${hex}")
string(APPEND PANDREL_RESOURCE_BYTES "0x00")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
