// The task-file dialect: text holding a NUL byte never parses; whatever parses must write out
// as text that parses back to the same document, and every key must fetch back alike (the
// same value or the same failure).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/utils/ini.h"

namespace {

using korvane::ini::Document;
using korvane::ini::Entry;
using korvane::ini::IniError;
using korvane::ini::Section;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "task file round trip: %s\n", what);
    std::abort();
}

bool same_section(const Section& a, const Section& b) {
    if (a.name != b.name || a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i)
        if (a.entries[i].key != b.entries[i].key || a.entries[i].value != b.entries[i].value)
            return false;
    return true;
}

// Every key of every section (its own and the defaults'), fetched: the value, or "!" and
// the failure's text.
std::vector<std::string> fetch_all(const Document& document) {
    std::vector<std::string> out;
    for (const Section& section : document.sections) {
        std::vector<const Entry*> entries;
        for (const Entry& entry : section.entries) entries.push_back(&entry);
        for (const Entry& entry : document.defaults.entries) entries.push_back(&entry);
        for (const Entry* entry : entries) {
            try {
                std::optional<std::string> value =
                    korvane::ini::fetch(document, section, entry->key);
                if (!value) fault("a key the section holds fetched as absent");
                out.push_back(*value);
            } catch (const IniError& error) {
                out.push_back(std::string("!") + error.what());
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Document first;
    try {
        first = korvane::ini::parse(text, "migrations.conf");
    } catch (const IniError&) {
        return 0;
    }
    // A NUL byte fails the reading, wherever it stands.
    if (text.find('\0') != std::string_view::npos) fault("a NUL byte was read");
    std::vector<std::string> fetched = fetch_all(first);
    std::string written = korvane::ini::write(first);
    Document second;
    try {
        second = korvane::ini::parse(written, "migrations.conf");
    } catch (const IniError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        fault("the written document does not parse");
    }
    if (!same_section(first.defaults, second.defaults)) fault("the defaults differ");
    if (first.sections.size() != second.sections.size()) fault("the sections differ in number");
    for (std::size_t i = 0; i < first.sections.size(); ++i)
        if (!same_section(first.sections[i], second.sections[i])) fault("a section differs");
    if (fetch_all(second) != fetched) fault("a fetched value differs");
    if (korvane::ini::write(second) != written) fault("writing again gives other text");
    return 0;
}
