# Writes a C++ source that defines a text constant with a file's content.
# Used as: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P embed_text.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")embedded\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; edit that file instead.\n\
namespace qv {\nextern const char* const ${SYMBOL};\nconst char* const ${SYMBOL} = R\"embedded(${content})embedded\";\n}  // namespace qv\n")
