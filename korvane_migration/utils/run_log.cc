#include "korvane_migration/utils/run_log.h"

#include <stdexcept>

namespace korvane::run_log {

namespace {

// A wording cut at its fields: the words before the first field, between two fields and
// after the last; one more than the fields.
struct CutForm {
    Record kind;
    std::vector<std::string_view> words;
};

CutForm cut(const RecordForm& form) {
    CutForm cut_form{form.kind, {}};
    std::string_view rest = form.wording;
    for (std::size_t open; (open = rest.find('{')) != std::string_view::npos;) {
        cut_form.words.push_back(rest.substr(0, open));
        rest.remove_prefix(rest.find('}', open) + 1);
    }
    cut_form.words.push_back(rest);
    return cut_form;
}

const std::vector<CutForm>& cut_forms() {
    static const std::vector<CutForm> forms = [] {
        std::vector<CutForm> all;
        for (const RecordForm& form : records) all.push_back(cut(form));
        return all;
    }();
    return forms;
}

std::optional<std::vector<std::string_view>> fields_of(const CutForm& form,
                                                       std::string_view message) {
    const std::vector<std::string_view>& words = form.words;
    if (!message.starts_with(words.front())) return std::nullopt;
    std::size_t at = words.front().size();
    std::vector<std::string_view> fields;
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::size_t end;
        if (i + 1 < words.size()) {
            end = message.find(words[i], at);
            if (end == std::string_view::npos) return std::nullopt;
        } else {
            if (message.size() < at + words[i].size() || !message.ends_with(words[i]))
                return std::nullopt;
            end = message.size() - words[i].size();
        }
        fields.push_back(message.substr(at, end - at));
        at = end + words[i].size();
    }
    if (words.size() == 1 && message.size() != words.front().size()) return std::nullopt;
    return fields;
}

}  // namespace

std::string record(Record kind, std::initializer_list<std::string_view> fields) {
    for (const CutForm& form : cut_forms()) {
        if (form.kind != kind) continue;
        if (fields.size() + 1 != form.words.size())
            throw std::invalid_argument("a runner-log record given " +
                                        std::to_string(fields.size()) + " fields for " +
                                        std::to_string(form.words.size() - 1));
        std::string message(form.words.front());
        const std::string_view* field = fields.begin();
        for (std::size_t i = 1; i < form.words.size(); ++i, ++field) {
            message += *field;
            message += form.words[i];
        }
        return message;
    }
    throw std::invalid_argument("a runner-log record of no known kind");
}

std::optional<ReadRecord> read_record(std::string_view message) {
    for (const CutForm& form : cut_forms()) {
        if (std::optional<std::vector<std::string_view>> fields = fields_of(form, message))
            return ReadRecord{form.kind, std::move(*fields)};
    }
    return std::nullopt;
}

}  // namespace korvane::run_log
