// The operator's guide against the code: its key table lists exactly the keys that the
// reader fetches, in fetching order, and the allowed values of the checked keys.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvane_migration/config.h"
#include "korvane_migration/utils/tasks.h"
#include "support/source_tree.h"

namespace korvane {
namespace {

// The texts between backticks in cell, in order.
std::vector<std::string> quoted(const std::string& cell) {
    std::vector<std::string> out;
    for (std::size_t at = cell.find('`'); at != std::string::npos;) {
        std::size_t end = cell.find('`', at + 1);
        if (end == std::string::npos) break;
        out.push_back(cell.substr(at + 1, end - at - 1));
        at = cell.find('`', end + 1);
    }
    return out;
}

// The rows of the table under the guide's key-table heading: key, then its cells.
std::vector<std::vector<std::string>> key_table() {
    std::ifstream in(testing::source_file("docs/operators-guide.md"));
    EXPECT_TRUE(in) << "the guide is missing";
    std::vector<std::vector<std::string>> rows;
    bool in_section = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0) in_section = line == "### The task file keys";
        if (!in_section || line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::istringstream cut(line.substr(1));
        for (std::string cell; std::getline(cut, cell, '|');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

TEST(OperatorsGuide, KeyTableListsTheReadersKeysInOrder) {
    std::vector<std::string> listed;
    for (const auto& row : key_table()) listed.push_back(quoted(row.at(0)).at(0));
    std::vector<std::string> fetched;
    for (std::string_view key : task_file_keys()) fetched.emplace_back(key);
    EXPECT_EQ(listed, fetched);
}

template <std::size_t N>
std::vector<std::string> texts(const std::array<std::string_view, N>& values) {
    return {values.begin(), values.end()};
}

TEST(OperatorsGuide, KeyTableShowsTheAllowedValues) {
    std::map<std::string, std::vector<std::string>> allowed;
    for (const auto& row : key_table()) allowed[quoted(row.at(0)).at(0)] = quoted(row.at(2));
    EXPECT_EQ(allowed[std::string(config::ACL)], texts(config::VALID_ACL));
    EXPECT_EQ(allowed[std::string(config::STORAGE_CLASS)], texts(config::VALID_STORAGE_CLASS));
    EXPECT_EQ(allowed[std::string(config::CONFLICT_MODE)], texts(config::VALID_CONFLICT_MODE));
}

}  // namespace
}  // namespace korvane
