#include <windows.h>
// windows.h first; initguid.h makes xmllite.h define the interface id here.
#include <initguid.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <cstdio>

#include "korvane_migration/platform/win32_text.h"
#include "korvane_migration/platform/xml.h"

namespace korvane::platform {
namespace {

template <typename Interface>
class ComRef {
  public:
    ComRef() = default;
    ~ComRef() {
        if (pointer_ != nullptr) pointer_->Release();
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    Interface* operator->() const { return pointer_; }
    Interface* get() const { return pointer_; }
    Interface** out() { return &pointer_; }
    void reset(Interface* pointer) {
        if (pointer_ != nullptr) pointer_->Release();
        pointer_ = pointer;
    }

  private:
    Interface* pointer_ = nullptr;
};

using CreateReaderFunction = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

// mingw has no import library for xmllite.dll, so its one entry point is looked up once.
CreateReaderFunction create_reader_function() {
    static const CreateReaderFunction function = [] {
        HMODULE module = ::LoadLibraryExW(L"xmllite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return CreateReaderFunction(nullptr);
        return reinterpret_cast<CreateReaderFunction>(
            reinterpret_cast<void*>(::GetProcAddress(module, "CreateXmlReader")));
    }();
    if (function == nullptr) throw XmlError("the system's XML reader (xmllite.dll) is missing");
    return function;
}

std::string hresult_text(const char* what, HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return std::string(what) + " (" + code + ")";
}

// Where the reader stands in the document: line and column of the current node.
struct Position {
    UINT line = 0;
    UINT column = 0;
    bool operator==(const Position&) const = default;
};

Position position_of(IXmlReader* reader) {
    Position position;
    reader->GetLineNumber(&position.line);
    reader->GetLinePosition(&position.column);
    return position;
}

std::string position_text(const Position& position) {
    return "line " + std::to_string(position.line) + ", column " + std::to_string(position.column);
}

// Builds the element tree from the reader's node stream. Character data is collected for
// an element until its first run ends (at any node that is not text of the same kind).
class TreeBuilder {
  public:
    void element(std::wstring_view name, bool empty, Position start) {
        close_text_run();
        XmlElement element;
        element.name = narrow(name);
        open_.push_back({std::move(element), false, false, start});
        if (empty) end_element();
    }
    void end_element() {
        close_text_run();
        XmlElement done = std::move(open_.back().element);
        open_.pop_back();
        if (open_.empty()) {
            if (!root_) root_ = std::move(done);
        } else {
            open_.back().element.children.push_back(std::move(done));
        }
    }
    void text(std::wstring_view value, XmlNodeType type) {
        if (open_.empty()) return;
        Open& top = open_.back();
        if (top.text_done || (top.in_text && type != last_text_type_)) {
            close_text_run();
            return;
        }
        top.element.text += narrow(value);
        top.in_text = true;
        last_text_type_ = type;
    }
    void other() { close_text_run(); }
    std::optional<XmlElement>& root() { return root_; }
    // The innermost element not yet closed, and where it started; nullptr when every
    // element is.
    const XmlElement* open_element() const {
        return open_.empty() ? nullptr : &open_.back().element;
    }
    Position open_element_start() const { return open_.empty() ? Position{} : open_.back().start; }

  private:
    struct Open {
        XmlElement element;
        bool in_text;
        bool text_done;
        Position start;
    };
    void close_text_run() {
        if (!open_.empty() && open_.back().in_text) {
            open_.back().in_text = false;
            open_.back().text_done = true;
        }
    }
    std::vector<Open> open_;
    std::optional<XmlElement> root_;
    XmlNodeType last_text_type_ = XmlNodeType_None;
};

std::wstring_view node_value(IXmlReader* reader) {
    const wchar_t* value = nullptr;
    UINT length = 0;
    if (FAILED(reader->GetValue(&value, &length)) || value == nullptr) return {};
    return {value, length};
}

std::wstring_view node_name(IXmlReader* reader) {
    const wchar_t* name = nullptr;
    UINT length = 0;
    if (FAILED(reader->GetQualifiedName(&name, &length)) || name == nullptr) return {};
    return {name, length};
}

[[noreturn]] void throw_not_closed(const XmlElement& element) {
    throw XmlError("the XML document ends before element " + element.name + " is closed");
}

// Every node stands for at least one character of the document, so a reader that gives more
// nodes than that goes round in one place (Wine's XmlLite does, on blanks after a document
// cut inside its root element). Wine's XmlLite also closes the elements still open at the
// end of the input with end nodes of its own, placed where their elements start; an end tag
// of the document stands after its start.
void read_nodes(IXmlReader* reader, TreeBuilder& builder, std::size_t document_size) {
    XmlNodeType type;
    HRESULT result;
    std::size_t nodes = 0;
    while ((result = reader->Read(&type)) == S_OK) {
        Position at = position_of(reader);
        if (++nodes > document_size)
            throw XmlError("the XML reader makes no progress at " + position_text(at));
        switch (type) {
            case XmlNodeType_Element:
                builder.element(node_name(reader), reader->IsEmptyElement(), at);
                break;
            case XmlNodeType_EndElement:
                if (builder.open_element() != nullptr && at == builder.open_element_start())
                    throw_not_closed(*builder.open_element());
                builder.end_element();
                break;
            case XmlNodeType_Text:
            case XmlNodeType_CDATA:
                builder.text(node_value(reader), type);
                break;
            case XmlNodeType_Whitespace:
                break;
            default:
                builder.other();
                break;
        }
    }
    if (FAILED(result)) {
        throw XmlError(hresult_text(
            ("not well-formed XML at " + position_text(position_of(reader))).c_str(), result));
    }
    if (const XmlElement* open = builder.open_element()) throw_not_closed(*open);
}

}  // namespace

XmlElement parse_xml(std::string_view document) {
    ComRef<IXmlReader> reader;
    HRESULT result =
        create_reader_function()(IID_IXmlReader, reinterpret_cast<void**>(reader.out()), nullptr);
    if (FAILED(result)) throw XmlError(hresult_text("the XML reader cannot be made", result));
    ComRef<IStream> stream;
    stream.reset(::SHCreateMemStream(reinterpret_cast<const BYTE*>(document.data()),
                                     static_cast<UINT>(document.size())));
    if (stream.get() == nullptr) throw XmlError("out of memory for the XML document");
    reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    result = reader->SetInput(stream.get());
    if (FAILED(result)) throw XmlError(hresult_text("the XML reader takes no input", result));
    TreeBuilder builder;
    read_nodes(reader.get(), builder, document.size());
    if (!builder.root()) throw XmlError("No document element found");
    return std::move(*builder.root());
}

}  // namespace korvane::platform
