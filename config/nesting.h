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
// allowed, anything after the first value ignored) and it nests at most
// kMaxCommandNesting levels.
bool command_text_is_json(const char* text, std::size_t size);

// Flow collections and block levels of a YAML rule file.
constexpr int kMaxRuleFileNesting = 32;

// Whether the first value of text, read as Json::Reader reads it (comments
// allowed, anything after the first value ignored), nests at most limit
// arrays and objects. Brackets in strings and comments do not count; a text
// the reader refuses anyway may come out either way.
bool json_nesting_within(const char* text, std::size_t size, int limit);

// Whether yaml-cpp, loading text, nests at most limit levels: block mappings
// and sequences, single-pair maps, and flow collections, which count twice
// (with one more for the document) since yaml-cpp may make a map of a key
// candidate at each open flow level before it refuses a text. Strings,
// comments and block scalar bodies do not count; lines yaml-cpp reads as
// text of a multi-line quoted scalar do.
bool yaml_nesting_within(const std::string& text, int limit);

// Whether the text holds only characters YAML allows, in the encoding its
// byte-order mark names (UTF-8 without one): no C0 control but tab, line
// feed and carriage return. yaml-cpp reads some of the others in ways the
// count above cannot follow (a zero byte before " # [" can turn the comment
// into hundreds of levels), so yaml_nesting_within counts no such text as
// within any limit.
bool yaml_characters_countable(const std::string& text);

}  // namespace kestrune_5_config
