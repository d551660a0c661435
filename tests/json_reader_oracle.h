// What Json::Reader itself makes of a command text, as the judge of the
// driver's nesting check: its decision, the depth of the value it built,
// and how deep it recursed, which its own depth limit measures. Shared by
// the nesting and stack tests and the nesting fuzz target. Run on a thread
// with a large stack (the main thread): the reader recurses up to 1,000
// levels here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

namespace kestrune_5_test {

// Arrays and objects nested in v, v itself included.
inline int json_depth(const Json::Value& v) {
    if (!v.isArray() && !v.isObject()) return 0;
    int inner = 0;
    for (const Json::Value& child : v) inner = std::max(inner, json_depth(child));
    return inner + 1;
}

struct JsonReading {
    bool accepted = false;
    bool threw = false;   // the reader threw (its own depth limit)
    int depth = 0;        // of the value built, where accepted
    std::size_t end = 0;  // just past the first value, where accepted
};

// Json::Reader as the driver runs it: all features, comments not collected.
inline JsonReading read_as_json_reader(const std::string& text) {
    JsonReading r;
    Json::Reader reader;
    Json::Value root;
    try {
        r.accepted = reader.parse(text.data(), text.data() + text.size(), root, false);
    } catch (const Json::Exception&) {
        r.threw = true;
    }
    if (r.accepted) {
        r.depth = json_depth(root);
        // Set by the reader on every value it reads, the first one too.
        r.end = static_cast<std::size_t>(root.getOffsetLimit());
    }
    return r;
}

// Whether the reader, reading the text's first value, reads a value nested
// inside level containers (1 to 999). The depth of the value built is a
// lower bound of its recursion only: a repeated member name keeps the last
// value, and the reader went as deep into the ones it dropped. Its own
// limit measures the recursion itself: read behind 1000 - level arrays, the
// text makes the reader throw exactly when it goes level deep. A container
// without any value in it is reached one level short of that. The text is
// read as an array's element, as it is read on its own, up to its first
// error, after which the reader no longer recurses; a text the reader
// accepts is cut after its first value, which the arrays around it would
// otherwise go on reading.
inline bool reader_reaches(const std::string& text, int level) {
    // Each level takes a '[' or '{' of the text.
    if (std::count(text.begin(), text.end(), '[') + std::count(text.begin(), text.end(), '{') <
        level) {
        return false;
    }
    const JsonReading alone = read_as_json_reader(text);
    if (alone.threw) return true;
    std::string wrapped;
    for (int i = 0; i < 1000 - level; ++i) wrapped += "[0,";
    wrapped += text.substr(0, alone.accepted ? alone.end : text.size());
    Json::Reader reader;
    Json::Value root;
    try {
        reader.parse(wrapped.data(), wrapped.data() + wrapped.size(), root, false);
    } catch (const Json::RuntimeError&) {
        return true;
    }
    return false;
}

// The text with every comment the reader takes for one (a closed "/*...*/",
// a "//" comment with its line end) replaced by a blank; strings and a '/'
// the reader takes for an error token stay as they are.
inline std::string without_comments(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (text[i] == '"') {
            std::size_t j = i + 1;
            while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, n);
            out.append(text, i, j - i);
            i = j;
        } else if (text[i] == '/' && i + 1 < n && text[i + 1] == '/') {
            std::size_t j = text.find_first_of("\r\n", i + 2);
            if (j == std::string::npos) {
                j = n;
            } else {
                j += text[j] == '\r' && j + 1 < n && text[j + 1] == '\n' ? 2 : 1;
            }
            out += ' ';
            i = j;
        } else if (text[i] == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t close = i + 2 < n ? text.find("*/", i + 2) : std::string::npos;
            if (close != std::string::npos) {
                out += ' ';
                i = close + 2;
            } else if (text.back() == '/' && n >= i + 3) {
                // Unclosed: the reader still takes a last '/' for its end.
                out += ' ';
                i = n;
            } else {
                out.append(text, i, std::string::npos);
                i = n;
            }
        } else if (text[i] == '/') {
            // An error token of two characters, or one at the end.
            const std::size_t len = std::min<std::size_t>(2, n - i);
            out.append(text, i, len);
            i += len;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Whether the reader accepts the text only by its leniency after a comment
// in an object, where it takes whatever token follows the comment for the
// separator of two members: the same text without its comments is refused.
// Without comments, nothing is taken for a separator that is none.
inline bool relies_on_comment_leniency(const std::string& text) {
    return read_as_json_reader(text).accepted &&
           !read_as_json_reader(without_comments(text)).accepted;
}

// Whether an object of the text names a member twice, as jsoncpp's own
// reader finds it when told to refuse that; it reads a text the reader
// accepts without leniency the same way, up to the repeated name.
inline bool has_repeated_name(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["skipBom"] = false;
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const Json::Exception&) {
        return false;
    }
    return errors.find("Duplicate key") != std::string::npos;
}

}  // namespace kestrune_5_test
