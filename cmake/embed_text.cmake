# Turns a text file into a C++ header holding it as one string constant, so that a program carries
# the file inside its binary and reads nothing from a path at run time.
# Run as: cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<constant> -P embed_text.cmake
file(READ "${INPUT}" text)
string(FIND "${text}" ")dvnt_embed\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
     "// Generated at build time from ${source_name}; edit that file instead.\n"
     "#pragma once\n\n"
     "inline constexpr char ${NAME}[] = R\"dvnt_embed(${text})dvnt_embed\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
