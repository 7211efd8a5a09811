// The documents against the program: every message text in src/, the
// fixed ones of texts.hpp among them, appears in the manual's DIAGNOSTICS,
// and the README shows the usage text as vell writes it, with a row of its
// table for every option.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "options.hpp"
#include "texts.hpp"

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

// The fixed parts of a message text (between printf conversions) that
// hold a blank or start with a capital once trimmed, each after where.
void addFixedParts(const std::string &text, const std::string &where,
                   std::vector<std::string> *parts)
{
    std::string t = std::regex_replace(text, std::regex("\n|\\\\n"), "");
    std::regex conversion("%[-.*0-9]*l{0,2}[sd]");
    for (std::sregex_token_iterator part(t.begin(), t.end(), conversion, -1), none;
         part != none; ++part) {
        std::string p =
            std::regex_replace(std::string(*part), std::regex("^\\s+|\\s+$"), "");
        if (p.find(' ') != std::string::npos || (!p.empty() && isupper(p[0])))
            parts->push_back(where + ": " + p);
    }
}

// The message texts of the string literals of src/*.cpp, outside the
// usage text.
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
        size_t usage = src.find("void printUsage");
        if (usage != std::string::npos)
            src.erase(usage, src.find("\n}\n", usage) - usage);
        std::regex literal("\"((?:[^\"\\\\]|\\\\.)*)\"");
        for (std::sregex_iterator it(src.begin(), src.end(), literal), end; it != end;
             ++it)
            addFixedParts((*it)[1], name, &texts);
    }
    if (d)
        closedir(d);
    return texts;
}

// The fixed texts of texts.hpp, but for the usage text's, which the README
// shows.
std::vector<std::string> fixedTexts()
{
    std::vector<std::string> texts;
    for (const char *text : FixedTexts)
        if (text != Fixed::Usage1 && text != Fixed::Usage2 && text != Fixed::Usage3 &&
            text != Fixed::Usage4)
            addFixedParts(text, "texts.hpp", &texts);
    return texts;
}

TEST(Manual, DiagnosticsListEveryMessage)
{
    std::string diagnostics = diagnosticsText();
    std::vector<std::string> texts = messageTexts(), fixed = fixedTexts();
    EXPECT_GT(fixed.size(), 20u) << "the fixed texts were read";
    texts.insert(texts.end(), fixed.begin(), fixed.end());
    EXPECT_GT(texts.size(), 30u) << "the sources were read";
    for (const std::string &t : texts) {
        std::string text = collapse(t.substr(t.find(": ") + 2));
        EXPECT_NE(diagnostics.find(text), std::string::npos)
            << "not in the manual's DIAGNOSTICS: " << t;
    }
}

// As rendered, every quotation of the manual stands alone: one that opens
// inside another (a list of messages quoted as one) reads wrong, and no
// lint tells it.
TEST(Manual, RendersEachQuotationAlone)
{
    if (!vt::have("mandoc"))
        GTEST_SKIP() << "mandoc is not installed";
    vt::Process render(
        {"mandoc", "-Tutf8", std::string(VELL_SOURCE_DIR) + "/man/vell.1"});
    ASSERT_EQ(render.finish(10000), 0);
    const std::string open = "\u201c", close = "\u201d";
    int depth = 0, quotes = 0;
    for (size_t at = 0; at < render.output.size(); at++) {
        if (render.output.compare(at, open.size(), open) == 0) {
            EXPECT_EQ(depth, 0) << "a quotation inside another, at: "
                                << render.output.substr(at > 60 ? at - 60 : 0, 120);
            depth++;
            quotes++;
        } else if (render.output.compare(at, close.size(), close) == 0) {
            depth--;
        }
    }
    EXPECT_EQ(depth, 0);
    EXPECT_GT(quotes, 50) << "the manual was rendered";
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
    // Every option letter there is, and no other.
    std::set<std::string> letters;
    char buf[64];
    for (const char *c = optionLetters(buf, sizeof buf) + 2; *c != '\0'; c++)
        if (*c != ':')
            letters.insert(std::string("-") + *c);
    EXPECT_EQ(options, letters) << "the usage text shows every option";
    for (const std::string &o : options)
        EXPECT_NE(readme.find("| `" + o), std::string::npos)
            << "no row for " << o << " in the README's table";
}

// A console example's lines as they compare: without trailing blanks,
// counts as N on the lines of counts (they follow the compressor and the
// consumer's timing), hashes as H, and in sorted order (a job in the
// background writes when it does).
std::vector<std::string> comparable(std::vector<std::string> lines)
{
    for (std::string &l : lines) {
        l = std::regex_replace(l, std::regex("\\s+$"), "");
        if (l.find("Bytes") != std::string::npos)
            l = std::regex_replace(l, std::regex("[0-9]+"), "N");
        l = std::regex_replace(l, std::regex("[0-9a-f]{64}"), "H");
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Every console example of the README, run as it stands there by bash in
// a directory of its own that holds backup.tar.zst (a directory project
// with two files, tarred and compressed: one of about 27 KB, which may be
// all in the FIFO before tar's first look closes it, and one larger than
// the FIFO holds, of which tar's first look always leaves bytes unread) and
// notes.txt.gz
// (the first of them, gzipped), with the vell built here first on PATH:
// what it writes, on standard output and error, is what the README shows.
// Where the archive fitted the FIFO, the broken pipe and its close, which
// the README says may not come, may be missing.
class Readme : public testing::TestWithParam<int>
{
};

TEST_P(Readme, ExamplesRunAsShown)
{
    if (!vt::have("bash") || !vt::have("tar") || !vt::have("zstd"))
        GTEST_SKIP() << "bash, tar or zstd is not installed";
    std::string readme = vt::slurp(std::string(VELL_SOURCE_DIR) + "/README.md");
    std::string vellDir = VELL_PATH;
    vellDir.erase(vellDir.rfind('/'));
    int examples = 0;
    for (size_t at = readme.find("```console\n"); at != std::string::npos;
         at = readme.find("```console\n", at + 1)) {
        size_t from = at + 11, to = readme.find("```\n", from);
        ASSERT_NE(to, std::string::npos);
        std::string script = "exec 2>&1\n", shown;
        std::vector<std::string> expected;
        for (const std::string &line : vt::lines(readme.substr(from, to - from))) {
            if (line.rfind("$ ", 0) == 0)
                script += line.substr(2) + "\n";
            else
                expected.push_back(line);
            shown += line + "\n";
        }
        script += "wait\n";
        // Without the Linux-only code the FIFO form cannot hold its FIFO for
        // a consumer that does not wait for a writer, as the README says.
        if (!vt::LinuxOnly && shown.find("zcat") != std::string::npos)
            continue;
        vt::TempDir dir;
        std::string make =
            "mkdir project && printf 'Notes of the project.\\n' > "
            "project/notes.txt && " +
            (GetParam() == 0
                 ? std::string("seq 1 1000000")
                 : "head -c " + std::to_string(GetParam()) + " /dev/urandom") +
            " > project/numbers && tar -cf "
            "- project | zstd -q > backup.tar.zst && gzip -c project/notes.txt > "
            "notes.txt.gz && rm -r project";
        vt::Process fixture({"sh", "-c", "cd \"$0\" && " + make, dir.path});
        ASSERT_EQ(fixture.finish(10000), 0);
        vt::Process bash(
            {"sh", "-c", "cd \"$0\" && exec bash -c \"$1\"", dir.path, script},
            {"PATH=" + vellDir + ":" + getenv("PATH"), "TMPDIR=" + dir.path});
        int status = bash.finish(60000);
        EXPECT_FALSE(bash.timedOut) << shown;
        EXPECT_EQ(status, 0) << shown << bash.output;
        std::vector<std::string> got = comparable(vt::lines(bash.output));
        std::vector<std::string> unbroken;
        for (const std::string &l : expected)
            if (l != "Got SIGIPE" && l.rfind("Expected Pipe(1) close", 0) != 0)
                unbroken.push_back(l);
        if (GetParam() != 0 && got == comparable(unbroken))
            std::cerr << "the archive was all in the FIFO before tar closed it\n";
        else
            EXPECT_EQ(got, comparable(expected)) << "the example:\n"
                                                 << shown << "wrote:\n"
                                                 << bash.output;
        examples++;
    }
    EXPECT_GE(examples, 4) << "the README's console examples were found";
}

// The large archive: the numbers to a million, 300 KB compressed.
INSTANTIATE_TEST_SUITE_P(Archives, Readme, testing::Values(27000, 0),
                         [](const testing::TestParamInfo<int> &info) {
                             return info.param == 0 ? std::string("Large")
                                                    : std::string("Small");
                         });

// The shell commands of the manual's EXAMPLES, as written there, one
// example a string.
std::vector<std::string> manualExamples()
{
    std::string man = vt::slurp(std::string(VELL_SOURCE_DIR) + "/man/vell.1");
    size_t from = man.find(".Sh EXAMPLES"), end = man.find(".Sh DIAGNOSTICS");
    std::vector<std::string> examples;
    for (size_t at = man.find(".Bd -literal", from); at < end;
         at = man.find(".Bd -literal", at + 1)) {
        size_t body = man.find('\n', at) + 1, stop = man.find(".Ed\n", body);
        std::string text = man.substr(body, stop - body), script;
        for (size_t e; (e = text.find("\\e")) != std::string::npos;)
            text.replace(e, 2, "\\");
        for (const std::string &line : vt::lines(text))
            script += (line.rfind("$ ", 0) == 0 ? line.substr(2) : line) + "\n";
        examples.push_back(script);
    }
    return examples;
}

class ManualExamples : public testing::TestWithParam<int>
{
};

// Every example of the manual's EXAMPLES runs as written, on a small
// archive (all of it in the FIFO at once) and on one larger than the FIFO
// holds: where it stands, /tmp/in and /restore are in a directory of the
// test's, $url names archive.tar.zst, which curl stands for, and
// "consumer" is cksum; each ends 0 and does what the manual says.
TEST_P(ManualExamples, RunAsWritten)
{
    if (!vt::have("bash") || !vt::have("tar") || !vt::have("zstd"))
        GTEST_SKIP() << "bash, tar or zstd is not installed";
    std::vector<std::string> examples = manualExamples();
    ASSERT_GE(examples.size(), 5u) << "the manual's examples were found";
    vt::TempDir dir;
    std::string vellDir = VELL_PATH;
    vellDir.erase(vellDir.rfind('/'));
    // The examples run in work, beside the tree they are to give back.
    std::string make =
        "mkdir project restore work && head -c " + std::to_string(GetParam()) +
        " /dev/urandom > project/data && seq 1 2000 > project/numbers && "
        "tar -cf work/archive.tar project && cd work && zstd -q archive.tar "
        "&& cp archive.tar.zst backup.tar.zst && zstd -qc ../project/data > "
        "backup.zst && python3 -m zipfile -c archive.zip ../project && python3 -c "
        "'import sqlite3; c = sqlite3.connect(\"data.db\"); c.execute(\"create table "
        "t(x)\"); "
        "c.executemany(\"insert into t values (?)\", [(i,) for i in range(2000)]); "
        "c.commit()'";
    vt::Process fixture({"sh", "-c", "cd \"$0\" && " + make, dir.path});
    ASSERT_EQ(fixture.finish(20000), 0);
    std::string prelude =
        "curl() { cat archive.tar.zst; }\nconsumer() { cksum < \"$1\"; }\n"
        "url=https://example.org/archive.tar.zst\n";
    for (const std::string &example : examples) {
        SCOPED_TRACE(example);
        std::string script = example;
        if ((script.find("unzip") != std::string::npos && !vt::have("unzip")) ||
            (script.find("sqlite3") != std::string::npos && !vt::have("sqlite3"))) {
            std::cerr << "skipped, for want of unzip or sqlite3:\n" << script;
            continue;
        }
        for (std::string path : {"/tmp/in", "/restore"}) {
            std::string here = dir.path + path.substr(path.rfind('/'));
            for (size_t at = 0; (at = script.find(path, at)) != std::string::npos;
                 at += here.size())
                script.replace(at, path.size(), here);
        }
        // The examples follow each other, as in the manual (the FIFO made in
        // one is used in the next); what one extracted goes.
        std::string run = "rm -rf project ../restore/*\n" + prelude + script + "wait\n";
        vt::Process bash(
            {"sh", "-c", "cd \"$0\"/work && exec bash -c \"$1\"", dir.path, run},
            {"PATH=" + vellDir + ":" + getenv("PATH"), "TMPDIR=" + dir.path});
        int status = bash.finish(60000);
        EXPECT_FALSE(bash.timedOut);
        EXPECT_EQ(status, 0) << bash.output;
        // What each does: the tree extracted where it says, the sum named
        // after the archive, or the consumer's sum of what it was fed.
        std::string check = "diff -r ../project project";
        if (script.find("-C " + dir.path) != std::string::npos)
            check = "diff -r ../project ../restore/project";
        else if (script.find("unzip") != std::string::npos)
            check =
                "printf '%s' \"$1\" | grep -q 'project/numbers' && printf '%s' \"$1\" | "
                "grep -qx 2000";
        else if (script.find("sha256sum") != std::string::npos)
            check = "printf '%s' \"$1\" | sha256sum -c --quiet";
        else if (script.find("consumer") != std::string::npos)
            check = "[ \"$(printf '%s' \"$1\")\" = \"$(cksum < ../project/data)\" ]";
        vt::Process verify(
            {"sh", "-c", "cd \"$0\"/work && " + check, dir.path, bash.output});
        EXPECT_EQ(verify.finish(20000), 0) << "the example did not do what it says:\n"
                                           << bash.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, ManualExamples, testing::Values(27000, 3000000),
                         [](const testing::TestParamInfo<int> &info) {
                             return info.param < 100000 ? std::string("Small")
                                                        : std::string("Large");
                         });

} // namespace
