// Reading the XML replies of web services by local element names: the services disagree on
// namespace prefixes, so names are compared without them.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace sw::xml {

// An element's name without its namespace prefix ("D:href" gives "href").
std::string_view localName(const pugi::xml_node& n);

// The first child element of n with this local name; an empty node when there is none.
pugi::xml_node child(const pugi::xml_node& n, std::string_view local);

// The character data directly inside an element, every text and CDATA piece joined.
std::string text(const pugi::xml_node& n);

}  // namespace sw::xml
