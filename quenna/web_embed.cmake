# Writes OUT, a C++ file whose web_page_text() returns the bytes of IN (the
# page), so the program serves it with nothing to download or install beside.
file(READ "${IN}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from quenna/web/page.html at build time.\n#include \"quenna/web_page.h\"\n\nnamespace quenna {\n\nnamespace {\nconst unsigned char PAGE[${byte_count} + 1] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view web_page_text() { return {reinterpret_cast<const char*>(PAGE), ${byte_count}}; }\n\n}  // namespace quenna\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
