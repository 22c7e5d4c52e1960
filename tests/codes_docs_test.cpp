// The codes written in the README (and so the Windows readme made from it), the man page and the
// bash completion agree with the one table of codes the tools check them against.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "profile/codes.h"

namespace mkzwtk {
namespace {

std::string source_file(const std::string& name) {
    std::ifstream in(std::string(MKZWTK_SOURCE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), {}};
}

// README: "| POSITION | `NAME` | CODES ... |": the codes column starts with the table's list.
TEST(CodesInDocs, ReadmeRowsListTheTablesCodes) {
    const std::string readme = source_file("README.md");
    for (const FieldCodes& f : code_fields()) {
        const std::string start = "| " + std::to_string(f.position) + " | `" +
                                  std::string(f.name) + "` | " + code_list(f.field);
        const std::size_t at = readme.find(start);
        ASSERT_NE(at, std::string::npos) << "README lacks: " << start;
        const char next = readme[at + start.size()];
        EXPECT_TRUE(next == ' ' || next == ';') << "README lists more codes after: " << start;
    }
}

// README's common disk types are the table's, in its order: "| NAME | `CODES` | ...".
TEST(CodesInDocs, ReadmeListsTheCommonDisks) {
    const std::string readme = source_file("README.md");
    std::size_t from = readme.find("### Common disk types");
    ASSERT_NE(from, std::string::npos);
    for (const CommonDisk& disk : common_disks()) {
        std::string codes;
        for (const std::int32_t code : disk.codes) {
            if (!codes.empty()) codes += ' ';
            codes += std::to_string(code);
        }
        const std::string row = "| " + std::string(disk.name) + " | `" + codes + "` |";
        const std::size_t at = readme.find(row, from);
        ASSERT_NE(at, std::string::npos) << "README lacks, after the row before: " << row;
        from = at + row.size();
    }
}

// Man page: the paragraph after ".I name" (the field's name in lower case), its lines joined
// and \- read as -, holds the table's list.
TEST(CodesInDocs, ManPageParagraphsListTheTablesCodes) {
    const std::string page = source_file("man/mkzwtk.1");
    for (const FieldCodes& f : code_fields()) {
        std::string name(f.name);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string head = "\n.TP\n.I " + name + "\n";
        const std::size_t at = page.find(head);
        ASSERT_NE(at, std::string::npos) << "man page lacks .I " << name;
        std::istringstream lines(page.substr(at + head.size()));
        std::string paragraph;
        for (std::string line; std::getline(lines, line) && line.rfind(".TP", 0) != 0 &&
                               line.rfind(".SH", 0) != 0;) {
            paragraph += line + " ";
        }
        paragraph = std::regex_replace(paragraph, std::regex(R"(\\-)"), "-");
        EXPECT_NE(paragraph.find(code_list(f.field)), std::string::npos)
            << name << ": " << paragraph;
    }
}

// Completion: each position's branch offers "CODE = MEANING" entries, each the table's (a data
// rate FM refuses may say ", MFM only"), and every listed code at least once.
TEST(CodesInDocs, CompletionOffersTheTablesCodes) {
    const std::string script = source_file("completion/mkzwtk");
    const std::size_t body = script.find("case $cword in");
    ASSERT_NE(body, std::string::npos);
    for (const FieldCodes& f : code_fields()) {
        const std::regex branch("\n        " + std::to_string(f.position) + R"(\)([^;]|;[^;])*;;)");
        std::smatch found;
        const std::string rest = script.substr(body);
        ASSERT_TRUE(std::regex_search(rest, found, branch)) << "no branch for " << f.name;
        const std::string text = found.str();
        const std::regex entry(R"re("(-?[0-9]+) = ([^"]*)")re");
        std::set<std::int32_t> offered;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
             it != std::sregex_iterator(); ++it) {
            const std::int32_t value = std::stoi((*it)[1]);
            const std::string meaning = (*it)[2];
            const Code* code = find_code(f.field, value);
            ASSERT_NE(code, nullptr) << f.name << " offers " << value;
            const std::string expected(code->meaning);
            EXPECT_TRUE(meaning == expected || (code->mfm_only && meaning == expected + ", MFM only"))
                << f.name << " " << value << ": \"" << meaning << "\", table: \"" << expected
                << "\"";
            offered.insert(value);
        }
        for (const Code& code : f.codes) {
            EXPECT_TRUE(offered.count(code.value)) << f.name << " never offers " << code.value;
        }
    }
}

}  // namespace
}  // namespace mkzwtk
