// Nesting bounds of command texts and rule files: the refusals at and past
// each limit; the command-text decision judged by Json::Reader itself (its
// decision, the depth of the value it built, how deep it recursed) on texts
// that hide their nesting behind comments, on shallow texts with comments
// in every place and on generated texts around the limit; and the YAML
// check against what yaml-cpp's parser nests when it reads the whole text.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <yaml-cpp/yaml.h>

#include "config/nesting.h"
#include "tests/command_text_forms.h"
#include "tests/json_reader_oracle.h"
#include "tests/support.h"
#include "tests/yaml_depth.h"

namespace {

// Allocations left before one fails; -1: none fails. Lets a test run the
// check out of memory at each of its allocations in turn.
std::atomic<long> g_allocations_left{-1};

}  // namespace

void* operator new(std::size_t size) {
    const long left = g_allocations_left.load();
    if (left == 0) {
        g_allocations_left = -1;
        throw std::bad_alloc();
    }
    if (left > 0) g_allocations_left = left - 1;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// g++ takes the free of what this operator new returned for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using kestrune_5_config::command_text_is_json;
using kestrune_5_config::json_nesting_within;
using kestrune_5_config::kMaxCommandNesting;
using kestrune_5_config::kMaxRuleFileNesting;
using kestrune_5_config::yaml_nesting_within;
using kestrune_5_test::hidden_nesting_forms;
using kestrune_5_test::read_as_json_reader;

constexpr int kLimit = kMaxCommandNesting;

// What the decision must be: the reader accepts the text, and the value it
// built nests no deeper than the limit. Run on the main thread, whose stack
// holds the reader's recursion at any depth below its own limit.
bool oracle(const std::string& text) {
    const kestrune_5_test::JsonReading r = read_as_json_reader(text);
    return r.accepted && r.depth <= kLimit;
}

bool decision(const std::string& text) { return command_text_is_json(text.data(), text.size()); }

std::string arrays(int depth, const std::string& inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

std::string objects(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"k\":";
    s += "1";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
}

TEST(CommandNesting, RefusedJustPastTheLimitAcceptedAtIt) {
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {arrays(kLimit),                                   true },
        {arrays(kLimit + 1),                               false},
        {arrays(kLimit, "1"),                              true },
        {objects(kLimit),                                  true },
        {objects(kLimit + 1),                              false},
        {arrays(300),                                      false},
        {arrays(100000),                                   false},
        // Brackets in strings and comments do not count.
        {"[\"" + std::string(500, '[') + "\"]",            true },
        {"[\"\\\"" + std::string(500, '{') + "\"]",        true },
        {"[/*" + std::string(500, '[') + "*/1]",           true },
        {"[1 //" + std::string(500, '[') + "\n]",          true },
        // A "//" comment ends at '\r' as well: what follows it is read.
        {"[1 // x\r" + arrays(kLimit) + "]",               false},
        {"// lead\n/* lead */ " + arrays(kLimit),          true },
        {"/* lead */" + arrays(kLimit + 1),                false},
        // Only the first value is read: what follows it is not counted.
        {arrays(kLimit) + arrays(kLimit + 5),              true },
        {"1 " + std::string(500, '['),                     true },
        {"\"s\" " + std::string(500, '['),                 true },
        // An unclosed text is refused either way, deep or not.
        {std::string(kLimit, '['),                         false},
        {std::string(kLimit + 1, '['),                     false},
        {"[\"" + std::string(500, '['),                    false},
        {"[/*" + std::string(500, '['),                    false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(decision(c.text), c.accepted);
        EXPECT_EQ(oracle(c.text), c.accepted);
    }
}

TEST(CommandNesting, ClosersAfterCommentsHideNoLevels) {
    for (const auto& form : hidden_nesting_forms()) {
        SCOPED_TRACE(form.name);
        for (int levels : {1, 2, kLimit - 1, kLimit, kLimit + 1, 100, 116, 200}) {
            SCOPED_TRACE(levels);
            const std::string text = form.make(levels);
            const kestrune_5_test::JsonReading r = read_as_json_reader(text);
            // The reader takes the text as deep as it was made.
            ASSERT_TRUE(r.accepted);
            EXPECT_EQ(r.depth, levels);
            EXPECT_EQ(decision(text), levels <= kLimit);
        }
    }
}

// Past the reader's own limit it throws; the control codes give -1 for such
// a text, as for any text that is not JSON, and nothing leaves them.
TEST(CommandNesting, HiddenNestingOf1500LevelsGivesMinusOneAndThrowsNothing) {
    for (const auto& form : hidden_nesting_forms()) {
        SCOPED_TRACE(form.name);
        const std::string text = form.make(1500);
        EXPECT_TRUE(read_as_json_reader(text).threw);
        for (const auto& [code, mode] : {std::pair{310, 1}, {310, 3}, {320, 3}, {320, 5}}) {
            SCOPED_TRACE(code);
            test::Device d;
            d->b_mode_ = mode;
            d.host.ioctl_result = 5;
            int written = 0;
            int result = 0;
            EXPECT_NO_THROW(test::stdout_of([&] {
                result = d->DeviceIoControl(code, text.data(), static_cast<int>(text.size()),
                                            nullptr, 0, written);
            }));
            EXPECT_EQ(result, -1);
        }
    }
}

// The one place the count goes past the reader: an opener the reader takes
// for a separator after a comment still counts. Such a text relies on that
// leniency (without its comments the reader refuses it), and past the
// limit it is refused though the reader reads it one level deep.
TEST(CommandNesting, OpenersTakenForSeparatorsCountAndMayBeRefused) {
    for (int openers : {1, kLimit - 1, kLimit, 40}) {
        SCOPED_TRACE(openers);
        std::string text = "{\"a\":0";
        for (int i = 0; i < openers; ++i) text += "/**/[\"a\":0";
        text += "}";
        const kestrune_5_test::JsonReading r = read_as_json_reader(text);
        ASSERT_TRUE(r.accepted);
        EXPECT_EQ(r.depth, 1);
        EXPECT_TRUE(kestrune_5_test::relies_on_comment_leniency(text));
        // The object's own level and one per opener.
        EXPECT_EQ(decision(text), 1 + openers <= kLimit);
    }
}

// Shallow texts with a comment, or a comment and a stray token after it, put
// in every place of them, inside strings and tokens too: each decides as
// the reader decides.
TEST(CommandNesting, CommentsInEveryPlaceOfShallowTextsDecideAsTheReader) {
    const std::string bases[] = {
        "{\"a\":1,\"b\":[true,null,{\"c\":\"x]\"}],\"d\":{}}",
        "[1,[-2.5e3,[\"\\\"\"]],{\"k\":[]}]",
        "{\"\":0,\"s\":\"/*\"}",
        "\"text\"",
        "12",
        "[]",
        "{}",
    };
    const std::string pieces[] = {
        "/**/",    "/* ] } [ \" */", "// ]\n",  "//x\r",   "//x\r\n", "/*/",
        "/**/]",   "/**/[",          "/**/{",   "/**/}",   "/**/,",    "/**/\"x\"",
        "/**//\"", "/**/t",          "/**/:",   "/",       "/*",       "//",
        std::string("/**/\0", 5),
    };
    int accepted = 0, refused = 0;
    for (const std::string& base : bases) {
        for (std::size_t at = 0; at <= base.size(); ++at) {
            for (const std::string& piece : pieces) {
                const std::string text = base.substr(0, at) + piece + base.substr(at);
                const bool reader = read_as_json_reader(text).accepted;
                ASSERT_EQ(decision(text), reader) << text;
                ++(reader ? accepted : refused);
            }
        }
    }
    EXPECT_GT(accepted, 300);
    EXPECT_GT(refused, 300);
    std::printf("accepted %d, refused %d\n", accepted, refused);
}

// A reader that runs out of memory at any of its allocations throws; the
// check takes that for a text it could not read.
TEST(CommandNesting, ReaderOutOfMemoryCountsAsNotJson) {
    const std::string texts[] = {
        "{\"k\":[1,\"two\",{\"x\":null}],\"s\":\"text\"}",
        // Deep enough that the count holds its levels outside the text.
        std::string(20, '[') + "{\"k\":\"v\"}" + std::string(20, ']'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        int failed = 0;
        for (long k = 0;; ++k) {
            bool accepted = true;
            bool threw = false;
            g_allocations_left = k;
            try {
                accepted = command_text_is_json(text.data(), text.size());
            } catch (...) {
                threw = true;
            }
            const bool ran_out = g_allocations_left.load() < 0;
            g_allocations_left = -1;
            EXPECT_FALSE(threw) << k;
            if (!ran_out) {
                EXPECT_TRUE(accepted);
                break;
            }
            EXPECT_FALSE(accepted) << k;
            ++failed;
        }
        EXPECT_GT(failed, 3);
    }
}

// Texts nested around the limit, made of the parts that change how the
// reader tokenises: strings with brackets and escapes, both comment forms,
// trailing text, and then cut short or with one character replaced.
class TextMaker {
public:
    explicit TextMaker(unsigned seed) : rng_(seed) {}

    std::string make() {
        keys_ = 0;
        std::string s = pick(3) == 0 ? filler() : "";
        // Half of them within two levels of the limit.
        const int depth = pick(2) == 0 ? kLimit - 2 + static_cast<int>(pick(5))
                                       : static_cast<int>(pick(static_cast<unsigned>(kLimit + 4)));
        value(s, 0, depth);
        if (pick(3) == 0) s += filler() + junk();
        switch (pick(5)) {
        case 0:
            s.resize(pick(static_cast<unsigned>(s.size() + 1)));
            break;
        case 1:
            if (!s.empty()) s[pick(static_cast<unsigned>(s.size()))] = special();
            break;
        default:
            break;
        }
        return s;
    }

private:
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
    char special() {
        static const char kChars[] = "[]{}\"\\/*\n\r ,:0x";
        return kChars[pick(sizeof kChars - 1)];
    }
    std::string string_text() {
        std::string s = "\"";
        for (unsigned n = pick(6); n > 0; --n) {
            switch (pick(4)) {
            case 0: s += "\\\""; break;
            case 1: s += "\\\\"; break;
            default: {
                const char c = special();
                s += c == '"' || c == '\\' ? '[' : c;
                break;
            }
            }
        }
        return s + "\"";
    }
    std::string filler() {
        switch (pick(6)) {
        case 0: return " ";
        case 1: return "\n\t";
        case 2: return "/* [{\"*/";
        case 3: return "// ]}[ \"\n";
        case 4: return "// x\r";
        default: return "";
        }
    }
    std::string junk() {
        switch (pick(4)) {
        case 0: return std::string(pick(40), '[');
        case 1: return "]]";
        case 2: return "\"[[[";
        default: return "{\"x\":";
        }
    }
    void scalar(std::string& s) {
        switch (pick(4)) {
        case 0: s += string_text(); break;
        case 1: s += "true"; break;
        case 2: s += "-1.5e3"; break;
        default: s += "null"; break;
        }
    }
    // A value nesting depth levels below level.
    void value(std::string& s, int level, int depth) {
        if (level == depth) {
            scalar(s);
            return;
        }
        const bool object = pick(2) == 0;
        s += object ? '{' : '[';
        s += filler();
        const unsigned members = level + 1 == depth ? pick(2) : 1 + pick(2);
        const unsigned deep = pick(members == 0 ? 1 : members);
        for (unsigned m = 0; m < members; ++m) {
            if (m > 0) s += ",";
            // The reader takes no comment between a name and its ':'.
            if (object) s += "\"k" + std::to_string(keys_++) + "\"" + (pick(30) == 0 ? filler() : " ") + ":";
            if (m == deep) {
                value(s, level + 1, depth);
            } else {
                value(s, level + 1, level + 1 + static_cast<int>(pick(2)));
            }
            s += filler();
        }
        s += object ? '}' : ']';
    }

    std::mt19937 rng_;
    unsigned keys_ = 0;
};

TEST(CommandNesting, DecisionIsTheReadersBelowTheLimit) {
    TextMaker maker(11);
    int accepted = 0, refused_deep = 0, refused_other = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = maker.make();
        const kestrune_5_test::JsonReading r = read_as_json_reader(text);
        const bool expect = r.accepted && r.depth <= kLimit;
        ASSERT_EQ(decision(text), expect) << text;
        if (expect) {
            ++accepted;
        } else if (r.accepted) {
            ++refused_deep;
        } else {
            ++refused_other;
        }
    }
    // The texts reach every side of the decision in good number.
    EXPECT_GT(accepted, 3000);
    EXPECT_GT(refused_deep, 500);
    EXPECT_GT(refused_other, 3000);
    std::printf("accepted %d, read but past the limit %d, refused by the reader %d\n", accepted,
                refused_deep, refused_other);
}

// The judge of the tests and the fuzz target: how deep the reader went,
// measured by its own limit, where the value it built tells less.
TEST(JsonReaderOracle, MeasuresHowDeepTheReaderWent) {
    const struct {
        std::string text;
        int reached;  // the deepest level reader_reaches says yes to
    } cases[] = {
        {"1",                                   0},
        {"[1]",                                 1},
        {"[[1]]",                               2},
        // A container with nothing in it is reached a level short.
        {"[[]]",                                1},
        {"{\"a\":{\"b\":[null]}}",              3},
        // A repeated name keeps the last value; the reader read the first.
        {"{\"a\":[[[[1]]]],\"a\":1}",            5},
        // Refused, but only after going three levels down.
        {"[[[x",                                3},
        // What follows the first value is not read.
        {"[1] [[[[[[1]]]]]]",                   1},
        {"1,[[[[[[1]]]]]]",                     0},
        // The reader's own limit.
        {std::string(1200, '[') + std::string(1200, ']'), 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        if (c.reached > 0) {
            EXPECT_TRUE(kestrune_5_test::reader_reaches(c.text, c.reached));
        }
        if (c.reached < 999) {
            EXPECT_FALSE(kestrune_5_test::reader_reaches(c.text, c.reached + 1));
        }
    }
    EXPECT_EQ(read_as_json_reader("{\"a\":[[[[1]]]],\"a\":1}").depth, 1);
    EXPECT_TRUE(kestrune_5_test::has_repeated_name("{\"a\":[[[[1]]]],\"a\":1}"));
    EXPECT_FALSE(kestrune_5_test::has_repeated_name("{\"a\":{\"a\":1}}"));
    // Without its comments, a text read only by the leniency after one is
    // refused; one whose comments stand where the reader skips them is not.
    EXPECT_TRUE(kestrune_5_test::relies_on_comment_leniency("{\"a\":0/**/\"x\" \"b\":1}"));
    EXPECT_TRUE(kestrune_5_test::relies_on_comment_leniency("{\"a\":0//\r]\"b\":1}"));
    EXPECT_FALSE(kestrune_5_test::relies_on_comment_leniency("/**/{\"a\":0/**/,//\n\"b\":[1/**/]/**/}"));
    EXPECT_FALSE(kestrune_5_test::relies_on_comment_leniency("{\"a\":\"/**/]\"}"));
}

// -1 when yaml-cpp refuses the text.
int yaml_depth(const std::string& text) {
    const kestrune_5_test::YamlDepth d = kestrune_5_test::yaml_parser_depth(text);
    return d.refused ? -1 : d.deepest;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string block_maps(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += std::string(static_cast<std::size_t>(2 * i), ' ') + "k:\n";
    return s + std::string(static_cast<std::size_t>(2 * depth), ' ') + "v\n";
}

std::string block_seqs_on_one_line(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "- ";
    return s + "x\n";
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string flow(int depth) { return "k: " + arrays(depth, "1") + "\n"; }

// Texts on which a count of brackets and indentation fell short of yaml-cpp:
// a zero byte before " # " and a line that starts with a tab each hide
// what follows from such a count, while yaml-cpp nests it.
std::string nul_then_flow(int depth) {
    std::string s = "SS";
    s += '\0';
    return s + " # " + repeat("[k: ", depth);
}

std::string tab_line_then_staircase(int depth) {
    std::string s = "-\n\tx\n";
    for (int i = 0; i < depth; ++i) s += std::string(static_cast<std::size_t>(i), ' ') + "-\n";
    return s;
}

TEST(RuleFileNesting, RefusedJustPastTheLimitAcceptedAtIt) {
    constexpr int L = kMaxRuleFileNesting;
    const struct {
        const char* name;
        std::string text;
        bool within;
    } cases[] = {
        {"block maps at the limit",          block_maps(L),                                    true },
        {"block maps past it",               block_maps(L + 1),                                false},
        {"sequences on one line at it",      block_seqs_on_one_line(L),                        true },
        {"sequences on one line past it",    block_seqs_on_one_line(L + 1),                    false},
        // The key's map and the sequences under it.
        {"flow under a key at it",           flow(L - 1),                                      true },
        {"flow under a key past it",         flow(L),                                          false},
        {"flow 300 deep",                    flow(300),                                        false},
        {"flow maps at it",                  "k: " + std::string(L - 1, '{') + "a: 1" + std::string(L - 1, '}') + "\n", true},
        {"flow maps past it",                "k: " + std::string(L, '{') + "a: 1" + std::string(L, '}') + "\n", false},
        {"unclosed flow past it",            "k: " + std::string(L + 1, '[') + "\n",         false},
        {"double-quoted brackets",           "k: \"" + std::string(500, '[') + "\"\n",        true },
        {"single-quoted brackets",           "k: 'it''s " + std::string(500, '[') + "'\n",    true },
        {"multi-line quoted, deep next line", "k: \"a\n  " + std::string(500, '[') + "\"\n",  true },
        {"comment",                          "k: v # " + std::string(500, '[') + "\n",        true },
        {"plain scalar with brackets",       "k: a" + std::string(500, '[') + "\n",           true },
        {"literal block body",               "k: |\n  " + std::string(500, '[') + "\n  - - - - x\nn: 1\n", true},
        {"CR LF past it",                    crlf(block_maps(L + 1)),                          false},
        {"CR LF at the limit",               crlf(block_maps(L)),                              true },
        {"UTF-8 mark",                       "\xEF\xBB\xBF" + block_seqs_on_one_line(L + 1), false},
        {"zero byte before a comment",       nul_then_flow(300),                               false},
        {"tab line, then a staircase",       tab_line_then_staircase(100),                     false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(yaml_nesting_within(c.text, L), c.within) << c.text.substr(0, 80);
        // The parser stopped at the limit decides as one that read the whole text.
        EXPECT_EQ(c.within, kestrune_5_test::yaml_parser_depth(c.text).deepest <= L);
    }
}

std::string utf16le(const std::string& ascii, bool mark) {
    std::string out = mark ? std::string("\xFF\xFE", 2) : std::string();
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string utf32be(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += std::string(3, '\0');
        out += c;
    }
    return out;
}

TEST(RuleFileNesting, WideEncodingsAreMeasuredToo) {
    constexpr int L = kMaxRuleFileNesting;
    for (const std::string& text : {utf16le(block_seqs_on_one_line(L + 1), true),
                                    utf16le(block_maps(L + 1), false),
                                    utf32be(block_seqs_on_one_line(L + 1))}) {
        EXPECT_FALSE(yaml_nesting_within(text, L));
        // yaml-cpp reads them as deep as they are.
        EXPECT_EQ(yaml_depth(text), L + 1);
    }
    EXPECT_TRUE(yaml_nesting_within(utf16le(block_maps(L), true), L));
}

// Rule files as editors write them, made up at random: block maps and
// sequences, flow collections, quoted and plain scalars with brackets,
// comments and block scalars. The check is exact at every limit.
TEST(RuleFileNesting, CheckMatchesYamlCppOnGeneratedFiles) {
    std::mt19937 rng(7);
    auto pick = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
    const char* const kScalars[] = {"v",          "\"q [x\"",   "'s {y'", "a[b", "x # [[",
                                    "\"\\\"[\"",  "1,2",        "|\n",    ">-\n"};
    int checked = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        std::vector<std::string> lines;
        // A tree written line by line; depth grows by one level per step.
        const int depth = static_cast<int>(pick(8));
        std::string indent;
        for (int level = 0; level < depth; ++level) {
            if (pick(2) == 0) {
                text += indent + "k" + std::to_string(level) + ":\n";
                indent += "  ";
            } else {
                text += indent + "-\n";
                indent += "  ";
            }
            if (pick(4) == 0) text += indent + "# note [[\n";
        }
        const char* scalar = kScalars[pick(sizeof kScalars / sizeof kScalars[0])];
        if (pick(3) == 0) {
            const int f = static_cast<int>(pick(4));
            text += indent + "- " + std::string(static_cast<std::size_t>(f), '[') + "x" +
                    std::string(static_cast<std::size_t>(f), ']') + "\n";
        } else if (scalar[0] == '|' || scalar[0] == '>') {
            text += indent + "t: " + scalar + indent + "  [[[ - - x\n" + indent + "  \"\n";
        } else {
            text += indent + "t: " + scalar + "\n";
        }
        const int real = yaml_depth(text);
        if (real < 0) continue;
        ++checked;
        if (real > 0) {
            ASSERT_FALSE(yaml_nesting_within(text, real - 1)) << text;
        }
        ASSERT_TRUE(yaml_nesting_within(text, real)) << text;
    }
    EXPECT_GT(checked, 2000);
}

}  // namespace
