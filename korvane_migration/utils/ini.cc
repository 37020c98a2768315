#include "korvane_migration/utils/ini.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "korvane_migration/platform/system_text.h"
#include "korvane_migration/platform/utf8.h"
#include "korvane_migration/utils/text.h"

namespace korvane::ini {

namespace {

constexpr std::string_view blanks = " \t\f\v";

std::string_view trim(std::string_view text) {
    std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

// Splits text into lines at LF, CR LF and a lone CR.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

bool is_section_line(std::string_view content) {
    return content.size() > 2 && content.front() == '[' && content.back() == ']';
}

// Builds a document line by line; keeps where the last entry stands for continuations.
class Parser {
  public:
    explicit Parser(std::string_view source) { document_.source = source; }

    void line(std::string_view line) {
        ++line_number_;
        // A NUL would end the text early for whatever reads it as a C string (the copy tool,
        // a terminal), so a value holding one could not stand for what the file says.
        if (line.find('\0') != std::string_view::npos) fail("a NUL byte");
        if (!platform::is_valid_utf8(line)) fail("bytes that are not valid UTF-8");
        std::string_view content = trim(line);
        if (content.empty() || content.front() == '#' || content.front() == ';') return;
        std::size_t indent = line.find_first_not_of(blanks);
        if (entry_indent_ && indent > *entry_indent_) {
            current_->entries.back().value.append("\n").append(content);
        } else if (is_section_line(content)) {
            begin_section(content.substr(1, content.size() - 2));
        } else {
            entry(content, indent);
        }
    }

    Document finish() { return std::move(document_); }

  private:
    [[noreturn]] void fail(std::string_view what) const {
        throw IniError(fmt::format("{}, line {}: {}", document_.source, line_number_, what));
    }

    void begin_section(std::string_view name) {
        if (!section_names_.insert(std::string(name)).second)
            fail(fmt::format("section [{}] appears twice", name));
        if (name == default_section) {
            current_ = &document_.defaults;
        } else {
            document_.sections.push_back(Section{std::string(name), {}});
            current_ = &document_.sections.back();
        }
        current_keys_.clear();
        entry_indent_.reset();
    }

    void entry(std::string_view content, std::size_t indent) {
        if (current_ == nullptr) fail("text before the first section");
        std::size_t separator = content.find_first_of("=:");
        if (separator == std::string_view::npos)
            fail(fmt::format("in section [{}], a line that is no entry", current_->name));
        std::string key = fold_key(trim(content.substr(0, separator)));
        if (key.empty())
            fail(fmt::format("in section [{}], an entry without a key", current_->name));
        if (!current_keys_.insert(key).second)
            fail(fmt::format("key '{}' appears twice in section [{}]", key, current_->name));
        current_->entries.push_back(
            Entry{std::move(key), std::string(trim(content.substr(separator + 1)))});
        entry_indent_ = indent;
    }

    Document document_;
    Section* current_ = nullptr;
    std::set<std::string> section_names_;
    std::unordered_set<std::string> current_keys_;
    std::optional<std::size_t> entry_indent_;  // set while an entry may be continued
    std::size_t line_number_ = 0;
};

// What one "%" at pos of value begins.
struct Percent {
    enum Kind { literal, reference, bad } kind;
    std::string_view name;  // for a reference
    std::size_t end;        // just past it
};

Percent read_percent(std::string_view value, std::size_t pos) {
    if (pos + 1 < value.size() && value[pos + 1] == '%') return {Percent::literal, {}, pos + 2};
    if (pos + 1 < value.size() && value[pos + 1] == '(') {
        std::size_t close = value.find(')', pos + 2);
        if (close != std::string_view::npos && close > pos + 2 && close + 1 < value.size() &&
            value[close + 1] == 's')
            return {Percent::reference, value.substr(pos + 2, close - pos - 2), close + 2};
    }
    return {Percent::bad, {}, pos + 1};
}

const std::string* lookup(const Document& document, const Section& section, std::string_view key) {
    if (const std::string* value = find_value(section, key)) return value;
    return find_value(document.defaults, key);
}

// Resolves the references of one fetched value without recursion, so that neither a long
// chain nor a loop that the file holds can exhaust the stack.
class Resolver {
  public:
    Resolver(const Document& document, const Section& section, std::string_view key)
        : document_(document), section_(section), key_(key) {}

    std::string resolve(const std::string& raw) {
        open_.insert(key_);
        stack_.push_back(Frame{key_, raw, 0, {}});
        for (;;) {
            Frame& frame = stack_.back();
            std::size_t percent = frame.raw.find('%', frame.pos);
            if (percent == std::string_view::npos) {
                frame.out.append(frame.raw.substr(frame.pos));
                std::string done = finish_frame();
                if (stack_.empty()) return done;
                stack_.back().out += done;
                continue;
            }
            frame.out.append(frame.raw.substr(frame.pos, percent - frame.pos));
            step(frame, read_percent(frame.raw, percent));
        }
    }

  private:
    struct Frame {
        std::string key;
        std::string_view raw;
        std::size_t pos;
        std::string out;
    };

    [[noreturn]] void fail(std::string_view what) const {
        throw IniError(fmt::format("{}: cannot read key '{}' of section [{}]: {}", document_.source,
                                   key_, section_.name, what));
    }

    // Handles one "%" of the top frame; may push a frame (which invalidates frame).
    void step(Frame& frame, const Percent& percent) {
        frame.pos = percent.end;
        if (percent.kind == Percent::literal) {
            frame.out += '%';
            return;
        }
        if (percent.kind == Percent::bad)
            fail(
                fmt::format("the value of key '{}' holds a '%' that is neither '%%' nor the "
                            "start of a '%(name)s' reference",
                            frame.key));
        std::string name = fold_key(percent.name);
        if (auto found = resolved_.find(name); found != resolved_.end()) {
            frame.out += found->second;
            return;
        }
        if (open_.count(name) != 0)
            fail(fmt::format("the references of key '{}' form a loop", name));
        const std::string* raw = find_referenced(name);
        // The referenced name is text of the value (a secret key, perhaps), so it is not shown.
        if (raw == nullptr)
            fail(fmt::format("the value of key '{}' refers to a key that the section does not hold",
                             frame.key));
        open_.insert(name);
        stack_.push_back(Frame{name, *raw, 0, {}});
    }

    // Values by key, section first; built at the first reference so that a long chain
    // costs linear time.
    const std::string* find_referenced(const std::string& name) {
        if (index_.empty()) {
            for (const Entry& entry : section_.entries) index_.emplace(entry.key, &entry.value);
            for (const Entry& entry : document_.defaults.entries)
                index_.emplace(entry.key, &entry.value);
        }
        auto found = index_.find(name);
        return found == index_.end() ? nullptr : found->second;
    }

    std::string finish_frame() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        open_.erase(frame.key);
        resolved_[frame.key] = frame.out;
        return std::move(frame.out);
    }

    const Document& document_;
    const Section& section_;
    std::string key_;
    std::vector<Frame> stack_;
    std::set<std::string> open_;
    // Each key is resolved once per fetch, so repeated references cost no repeated work.
    std::map<std::string, std::string> resolved_;
    std::unordered_map<std::string_view, const std::string*> index_;
};

void write_section(std::string& out, const Section& section) {
    out += '[';
    out += section.name;
    out += "]\n";
    for (const Entry& entry : section.entries) {
        out += entry.key;
        out += " = ";
        for (char c : entry.value) {
            out += c;
            if (c == '\n') out += '\t';
        }
        out += '\n';
    }
    out += '\n';
}

}  // namespace

Document parse(std::string_view text, std::string_view source) {
    Parser parser(source);
    for (std::string_view line : split_lines(text)) parser.line(line);
    return parser.finish();
}

std::string fold_key(std::string_view key) { return platform::to_small_letters(key); }

const std::string* find_value(const Section& section, std::string_view key) {
    std::string folded = fold_key(key);
    for (const Entry& entry : section.entries)
        if (entry.key == folded) return &entry.value;
    return nullptr;
}

void set_value(Section& section, std::string_view key, std::string value) {
    std::string folded = fold_key(key);
    for (Entry& entry : section.entries) {
        if (entry.key == folded) {
            entry.value = std::move(value);
            return;
        }
    }
    section.entries.push_back(Entry{std::move(folded), std::move(value)});
}

std::optional<std::string> fetch(const Document& document, const Section& section,
                                 std::string_view key) {
    std::string folded = fold_key(key);
    const std::string* raw = lookup(document, section, folded);
    if (raw == nullptr) return std::nullopt;
    return Resolver(document, section, folded).resolve(*raw);
}

bool has_valid_percent_signs(std::string_view value) {
    for (std::size_t pos = value.find('%'); pos != std::string_view::npos;
         pos = value.find('%', pos)) {
        Percent percent = read_percent(value, pos);
        if (percent.kind == Percent::bad) return false;
        pos = percent.end;
    }
    return true;
}

std::string write(const Document& document) {
    std::string out;
    if (!document.defaults.entries.empty()) write_section(out, document.defaults);
    for (const Section& section : document.sections) write_section(out, section);
    return out;
}

}  // namespace korvane::ini
