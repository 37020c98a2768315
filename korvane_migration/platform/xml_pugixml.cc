#include "korvane_migration/platform/xml.h"

#include <pugixml.hpp>

namespace korvane::platform {
namespace {

XmlElement element_of(const pugi::xml_node& node) {
    XmlElement element;
    element.name = node.name();
    element.text = node.text().get();
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) element.children.push_back(element_of(child));
    }
    return element;
}

}  // namespace

XmlElement parse_xml(std::string_view document) {
    pugi::xml_document tree;
    pugi::xml_parse_result parsed = tree.load_buffer(document.data(), document.size());
    if (!parsed) throw XmlError(parsed.description());
    pugi::xml_node root = tree.document_element();
    if (!root) throw XmlError("No document element found");
    return element_of(root);
}

}  // namespace korvane::platform
