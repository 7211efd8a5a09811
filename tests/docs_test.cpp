// The documents against the program: every message text in src/ appears in
// the manual's DIAGNOSTICS, and the README shows the usage text as vell
// writes it, with a row of its table for every option.
#include <dirent.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

std::string collapse(const std::string &s)
{
    return std::regex_replace(s, std::regex("\\s+"), " ");
}

// The text of the manual's DIAGNOSTICS section: macro names dropped, the
// escapes vell's manual uses resolved.
std::string diagnosticsText()
{
    std::string man = vt::slurp(std::string(VELL_SOURCE_DIR) + "/man/vell.1");
    size_t from = man.find(".Sh DIAGNOSTICS");
    size_t to = man.find(".Sh ", from + 1);
    EXPECT_NE(from, std::string::npos);
    static const std::set<std::string> macros = {
        "Sh", "Ss", "Bl", "El", "It", "Dq",   "Do",     "Dc", "Ar",      "No",
        "Fl", "Ev", "Pp", "Sx", "Pa", "-tag", "-width", "Ds", "-compact"};
    std::string text;
    std::istringstream lines(man.substr(from, to - from));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".\\\"", 0) == 0)
            continue;
        if (!line.empty() && line[0] == '.')
            line = line.substr(1);
        std::istringstream words(line);
        for (std::string w; words >> w;)
            if (!macros.count(w))
                text += w + " ";
    }
    text = std::regex_replace(text, std::regex("\\\\ "), " ");
    text = std::regex_replace(text, std::regex("\\\\&"), "");
    text = std::regex_replace(text, std::regex("\\\\-"), "-");
    return collapse(text);
}

// The string literals of src/*.cpp that are message text: the fixed parts
// of each (between printf conversions) that hold a blank or start with a
// capital once trimmed, outside the usage text.
std::vector<std::string> messageTexts()
{
    std::vector<std::string> texts;
    std::string dir = std::string(VELL_SOURCE_DIR) + "/src";
    DIR *d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr);
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".cpp")
            continue;
        std::string src = vt::slurp(dir + "/" + name);
        size_t usage = src.find("static void printUsage");
        if (usage != std::string::npos)
            src.erase(usage, src.find("\n}\n", usage) - usage);
        std::regex literal("\"((?:[^\"\\\\]|\\\\.)*)\"");
        for (std::sregex_iterator it(src.begin(), src.end(), literal), end; it != end;
             ++it) {
            // The fixed parts between a format's conversions.
            std::string lit =
                std::regex_replace(std::string((*it)[1]), std::regex("\\\\n"), "");
            std::regex conversion("%[-.*0-9]*l?[sd]");
            for (std::sregex_token_iterator part(lit.begin(), lit.end(), conversion, -1),
                 none;
                 part != none; ++part) {
                std::string t =
                    std::regex_replace(std::string(*part), std::regex("^\\s+|\\s+$"), "");
                if (t.find(' ') != std::string::npos || (!t.empty() && isupper(t[0])))
                    texts.push_back(name + ": " + t);
            }
        }
    }
    if (d)
        closedir(d);
    return texts;
}

TEST(Manual, DiagnosticsListEveryMessage)
{
    std::string diagnostics = diagnosticsText();
    std::vector<std::string> texts = messageTexts();
    EXPECT_GT(texts.size(), 30u) << "the sources were read";
    for (const std::string &t : texts) {
        std::string text = collapse(t.substr(t.find(": ") + 2));
        EXPECT_NE(diagnostics.find(text), std::string::npos)
            << "not in the manual's DIAGNOSTICS: " << t;
    }
}

TEST(Readme, ShowsTheUsageTextAndEveryOption)
{
    std::string readme = vt::slurp(std::string(VELL_SOURCE_DIR) + "/README.md");
    vt::Run help = vt::runVell({"--help"}, vt::openRead("/dev/null"));
    ASSERT_EQ(help.status, 0);
    std::vector<std::string> usage = vt::lines(help.out);
    ASSERT_GE(usage.size(), 4u);
    std::set<std::string> options;
    std::regex option("(?:^|\\[)(-[a-z])\\b");
    for (const std::string &line : usage) {
        EXPECT_NE(readme.find("    " + line + "\n"), std::string::npos)
            << "usage line not in the README: " << line;
        for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end;
             ++it)
            options.insert((*it)[1]);
    }
    EXPECT_EQ(options.size(), 6u) << "-b, -t, -f, -w, -r and -v";
    for (const std::string &o : options)
        EXPECT_NE(readme.find("| `" + o), std::string::npos)
            << "no row for " << o << " in the README's table";
}

} // namespace
