// Reading small XML documents (the storage service's answers) into a plain element tree.
// Pure functions of their input: thread-safe, no state.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

class XmlError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One element: its qualified name as written (namespace prefix included, declarations of
// namespaces not applied), the first run of character data directly inside it (text or
// CDATA, entities replaced; runs of white space alone do not count; empty when there is
// none), and its child elements in document order. Attributes, comments and processing
// instructions are dropped.
struct XmlElement {
    std::string name;
    std::string text;
    std::vector<XmlElement> children;
};

// Parses a whole document given as UTF-8 (or as the encoding its declaration names) and
// returns its root (first) element. Throws XmlError, whose text is the parser's description,
// when the bytes are not well-formed XML or hold no element.
XmlElement parse_xml(std::string_view document);

// The first child of parent named name; nullptr when there is none.
const XmlElement* xml_child(const XmlElement& parent, std::string_view name);

}  // namespace korvane::platform
