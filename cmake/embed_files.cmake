# embed_files(OUTPUT out.inc FILES a b ...): a C++ fragment holding each
# file's name and bytes, `{"name", {0x.., ...}},` per file, made when
# configuring (and again when a file changes), for tests that must find
# their fixtures wherever they run (under Wine, in a browser).
function(embed_files)
  cmake_parse_arguments(E "" "OUTPUT" "FILES" ${ARGN})
  set(text "")
  foreach(file ${E_FILES})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    get_filename_component(name ${file} NAME)
    file(READ ${file} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    string(APPEND text "{\"${name}\", {\n${bytes}}},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${E_OUTPUT} CONTENT "${text}")
endfunction()
