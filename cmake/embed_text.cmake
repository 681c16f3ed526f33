# Writes a C++ source that holds a file's bytes, so that a program or library
# carries its data and reads no file of the build machine.
#   cmake -DINPUT=conversation.json -DOUTPUT=embedded.cpp -DSYMBOL=name -DNAMESPACE=ns -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${name} at build time; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char BYTES[] = {
    ${bytes}'\\0'};
}  // namespace

extern const std::string_view ${SYMBOL}(BYTES, ${size});

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
