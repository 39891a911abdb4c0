# Writes OUT, a source file that holds the page files given in PAGES (paths under web/) as byte
# arrays, so the program carries its pages and needs no files beside it.
set(body "")
set(table "")
set(n 0)
foreach(path IN LISTS PAGES)
    get_filename_component(name ${path} NAME)
    file(READ ${path} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND body "constexpr char page${n}[] = {${bytes}};\n")
    string(APPEND table "    {\"web/${name}\", std::string_view(page${n}, sizeof page${n})},\n")
    math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.new "// Made by embed_pages.cmake from src/app/ui/web; do not edit.
#include \"app/ui/pages.h\"

#include <array>
#include <utility>

namespace sw::app {

namespace {

${body}
constexpr std::array<std::pair<std::string_view, std::string_view>, ${n}> pages{{
${table}}};

}  // namespace

std::optional<std::string_view> page(std::string_view name) {
    for (const auto& [n, text] : pages)
        if (n == name) return text;
    return std::nullopt;
}

}  // namespace sw::app
")
# Rewritten only when changed, so an unchanged page does not rebuild the program.
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
