// Command texts that Json::Reader reads as deep as asked, though a count
// that takes every closer for the end of a level sees one or two: inside an
// object the reader takes whatever token follows a comment after a member's
// value for the separator before the next member, a ']' included, and the
// tokens that end a comment or start a string are its own. Shared by the
// nesting and stack tests.
#pragma once

#include <string>
#include <vector>

namespace kestrune_5_test {

struct CommandTextForm {
    const char* name;
    // A text the reader reads levels deep (levels >= 1).
    std::string (*make)(int levels);
};

inline std::string repeat_text(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One object, whose second member, after a separator of the given form,
// holds levels - 1 arrays.
inline std::string arrays_after(const std::string& separator, int levels) {
    return "{\"a\":0" + separator + "\"k\":" + repeat_text("[", levels - 1) + "0" +
           repeat_text("]", levels - 1) + "}";
}

inline const std::vector<CommandTextForm>& hidden_nesting_forms() {
    static const std::vector<CommandTextForm> forms = {
        {"a ']' after a block comment on every level",
         [](int n) { return repeat_text("{\"\":0/**/]\"\":", n) + "0" + repeat_text("}", n); }},
        {"a ']' after a line comment on every level",
         [](int n) { return repeat_text("{\"\":0//\n]\"\":", n) + "0" + repeat_text("}", n); }},
        {"one ']' after a block comment, then arrays",
         [](int n) { return arrays_after("/**/]", n); }},
        {"one ']' after a line comment, then arrays",
         [](int n) { return arrays_after("// x\n]", n); }},
        {"a line comment ended by a lone CR, then ']'",
         [](int n) { return arrays_after("// x\r]", n); }},
        {"a line comment ended by CR LF, then ']'",
         [](int n) { return arrays_after("// x\r\n]", n); }},
        // "/\"" is one error token to the reader: the quote starts no string.
        {"'/' and a quote taken for the separator",
         [](int n) { return arrays_after("/**//\"", n); }},
        {"an unclosed literal taken for the separator",
         [](int n) { return arrays_after("/**/t", n); }},
        {"a zero byte taken for the separator",
         [](int n) { return arrays_after(std::string("/**/") + '\0', n); }},
    };
    return forms;
}

}  // namespace kestrune_5_test
