# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DFUNCTION=NAME -P embed_text.cmake: writes a C++ file
# whose function dmcheck::NAME() returns the text of INPUT as a std::string_view.
file(READ "${INPUT}" text)
string(FIND "${text}" ")dmcheck_embedded\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's delimiter")
endif()
file(WRITE "${OUTPUT}.new"
  "// Generated from ${INPUT} by cmake/embed_text.cmake; do not edit.\n"
  "#include <string_view>\n\nnamespace dmcheck {\n\n"
  "std::string_view ${FUNCTION}() {\n"
  "  static constexpr char kText[] = R\"dmcheck_embedded(${text})dmcheck_embedded\";\n"
  "  return {kText, sizeof kText - 1};\n}\n\n}  // namespace dmcheck\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
