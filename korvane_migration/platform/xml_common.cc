#include "korvane_migration/platform/xml.h"

namespace korvane::platform {

const XmlElement* xml_child(const XmlElement& parent, std::string_view name) {
    for (const XmlElement& child : parent.children) {
        if (child.name == name) return &child;
    }
    return nullptr;
}

}  // namespace korvane::platform
