// The XML reader behind the storage client's answers: the same cases on every build.
#include "korvane_migration/platform/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::platform {
namespace {

std::vector<std::string> child_names(const XmlElement& element) {
    std::vector<std::string> names;
    for (const XmlElement& child : element.children) names.push_back(child.name);
    return names;
}

TEST(Xml, ReadsElementsInDocumentOrderWithTheirText) {
    XmlElement root = parse_xml(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
        "  <Name>b</Name>\n"
        "  <CommonPrefixes><Prefix>a/</Prefix></CommonPrefixes>\n"
        "  <!-- a comment -->\n"
        "  <CommonPrefixes><Prefix>b/</Prefix></CommonPrefixes>\n"
        "  <IsTruncated>false</IsTruncated>\n"
        "</ListBucketResult>");
    EXPECT_EQ(root.name, "ListBucketResult");
    EXPECT_EQ(root.text, "");  // white space alone is no text
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"Name", "CommonPrefixes",
                                                           "CommonPrefixes", "IsTruncated"}));
    EXPECT_EQ(root.children[1].children.at(0).text, "a/");
    EXPECT_EQ(root.children[2].children.at(0).text, "b/");
    ASSERT_NE(xml_child(root, "IsTruncated"), nullptr);
    EXPECT_EQ(xml_child(root, "IsTruncated")->text, "false");
    EXPECT_EQ(xml_child(root, "CommonPrefixes"), &root.children[1]);  // the first of a name
    EXPECT_EQ(xml_child(root, "Missing"), nullptr);
}

TEST(Xml, TextHasEntitiesAndCharacterReferencesReplacedAndKeepsUtf8) {
    struct Case {
        const char* document;
        const char* text;
    } cases[] = {
        {"<K>a&amp;b&lt;c&gt;d&quot;e&apos;f</K>", "a&b<c>d\"e'f"},
        {"<K>&#233;&#x4E2D;</K>", "\xC3\xA9\xE4\xB8\xAD"},
        {"<K>\xC3\xA9 x%2F \xF0\x9F\x98\x80</K>", "\xC3\xA9 x%2F \xF0\x9F\x98\x80"},
        {"<K><![CDATA[<not> &amp; markup]]></K>", "<not> &amp; markup"},
        {"<K>  padded  </K>", "  padded  "},
        {"<K/>", ""},
        {"<K></K>", ""},
        // Only the first run of text counts, as in "<Key>k</Key>" lists.
        {"<K>first<C/>second</K>", "first"},
        {"<p:K xmlns:p=\"urn:x\">t</p:K>", "t"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_xml(c.document).text, c.text) << c.document;
    EXPECT_EQ(parse_xml("<p:K xmlns:p=\"urn:x\">t</p:K>").name, "p:K");
}

TEST(Xml, MalformedDocumentsThrowWithADescription) {
    for (const char* document :
         {"", "not xml", "<a>", "<a></b>", "<a><b></a>", "<a x=1/>", "<a><b>t</a>"}) {
        try {
            parse_xml(document);
            ADD_FAILURE() << "accepted: " << document;
        } catch (const XmlError& e) {
            EXPECT_NE(std::string(e.what()), "") << document;
        }
    }
}

// A document cut short is no document, however much of it reads well: the root element
// must be closed. Blanks after the cut (a body padded to its announced length) change
// nothing, and the reader ends on them instead of going round.
TEST(Xml, ADocumentWhoseRootIsNotClosedThrows) {
    std::string listing =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>b</Name>"
        "<IsTruncated>false</IsTruncated>";
    for (int i = 0; i < 3; ++i)
        listing += "<Contents><Key>k" + std::to_string(i) + "</Key><Size>1</Size></Contents>";
    const std::string cases[] = {
        listing,
        listing + "\n",
        listing + "<Contents><Key>k3</Ke",
        "<ListBucketResult><Name>x</Name>" + std::string(5000, ' '),
        "<ListBucketResult><Name>x</Name>" + std::string(5000, '\n'),
        "<ListBucketResult><Name>x</Name><!-- c -->" + std::string(300, '\t'),
        "<Error><Code>SlowDown</Code>",
    };
    for (const std::string& document : cases) {
        SCOPED_TRACE(document.substr(0, 60));
        EXPECT_THROW(parse_xml(document), XmlError);
    }
    // Blanks after a closed root are no fault.
    EXPECT_EQ(parse_xml(listing + "</ListBucketResult>" + std::string(5000, ' ')).children.size(),
              5u);
}

TEST(Xml, DeepAndWideDocumentsAreReadWhole) {
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "<d>";
    deep += "bottom";
    for (int i = 0; i < 200; ++i) deep += "</d>";
    const XmlElement* at = nullptr;
    XmlElement root = parse_xml(deep);
    at = &root;
    int depth = 1;
    while (!at->children.empty()) {
        at = &at->children.front();
        ++depth;
    }
    EXPECT_EQ(depth, 200);
    EXPECT_EQ(at->text, "bottom");

    std::string wide = "<r>";
    for (int i = 0; i < 5000; ++i) wide += "<e>" + std::to_string(i) + "</e>";
    wide += "</r>";
    XmlElement many = parse_xml(wide);
    ASSERT_EQ(many.children.size(), 5000u);
    EXPECT_EQ(many.children.back().text, "4999");
}

}  // namespace
}  // namespace korvane::platform
