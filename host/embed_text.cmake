# Writes INPUT into OUTPUT as a C++ string constant named NAME in
# velmora::host, so a script ships inside the executable.
file(READ ${INPUT} text)
set(delimiter "velmora_embedded")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace velmora::host {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n}  // namespace velmora::host\n")
