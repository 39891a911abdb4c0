/*
 * Finds elements by name without their prefix and gathers their text, looking only at direct
 * children, so nested markup adds nothing.
 */
#include "net/xml.h"

namespace sw::xml {

std::string_view localName(const pugi::xml_node& n) {
    // The result points into the document's memory and must not outlive it.
    std::string_view name = n.name();
    size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
    // The type check passes over text and comments between elements.
    for (auto c : n.children())
        if (c.type() == pugi::node_element && localName(c) == local) return c;
    return {};
}

std::string text(const pugi::xml_node& n) {
    std::string out;
    for (auto c : n.children())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

}  // namespace sw::xml
