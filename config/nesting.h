// Nesting bounds for the outside texts whose readers recurse once per level
// (jsoncpp for command texts, yaml-cpp for rule files): a text nested deeper
// than the bound is refused before its reader runs, so the stack the driver
// needs on a host thread stays fixed whatever the input.
#pragma once

#include <cstddef>
#include <string>

namespace kestrune_5_config {

// Arrays and objects of a command text (codes 310 and 320).
constexpr int kMaxCommandNesting = 32;
// Whether a command text counts as JSON: Json::Reader accepts it (comments
// allowed, anything after the first value ignored), and json_nesting_within
// finds it within kMaxCommandNesting levels. Whatever the reader throws
// counts as not JSON.
bool command_text_is_json(const char* text, std::size_t size);

// Collections a YAML rule file holds open at once.
constexpr int kMaxRuleFileNesting = 32;

// Whether the first value of text, read as Json::Reader reads it (comments
// allowed, anything after the first value ignored), stays within limit
// arrays and objects. The count never falls short of the levels the reader
// recurses to, whatever the text: it reads the text as the reader's own
// tokens, every '[' and '{' counts, and a ']' or '}' ends only an opener of
// its own kind. Brackets in strings and comments do not count. It can count
// more than the reader recurses only where the reader takes the token after
// a comment in an object for the separator of two members whatever it is
// ("{\"a\":0/**/[\"b\":0}"): such a text may be refused though the reader
// would accept it. Texts the reader refuses anyway may come out either way.
bool json_nesting_within(const char* text, std::size_t size, int limit);

// Whether yaml-cpp, loading the text's document, holds at most limit
// mappings and sequences open at once. yaml-cpp's own parser finds out, and
// is stopped at the first collection past the limit, so the check costs no
// more stack than a text at the limit. A text yaml-cpp refuses within the
// limit counts as within: loading it gives yaml-cpp's own error.
bool yaml_nesting_within(const std::string& text, int limit);

}  // namespace kestrune_5_config
