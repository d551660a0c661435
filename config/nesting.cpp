// Nesting bounds of command texts and YAML rule files.
#include "config/nesting.h"

#include <sstream>
#include <string>

#include <json/reader.h>
#include <json/value.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace kestrune_5_config {

namespace {

// Json::Reader reads a text as a flat run of tokens and recurses only at the
// '[' and '{' its value reader takes; after its first error it only skips
// tokens. Only three kinds of token can hide brackets or quotes, and their
// extent is taken here exactly as the reader's tokenizer takes it; every
// other token is made of characters that are none of these, so stepping
// over it one character at a time lands where the reader lands.

// Index just past the string that starts at at: a '\\' takes the next
// character along, an unclosed string runs to the end.
std::size_t json_string_end(const char* text, std::size_t size, std::size_t at) {
    std::size_t i = at + 1;
    while (i < size) {
        const char c = text[i++];
        if (c == '\\') {
            if (i < size) ++i;
        } else if (c == '"') {
            break;
        }
    }
    return i;
}

// Index just past the token that starts with the '/' at at; closed tells
// whether the reader takes it for a comment. A '/' followed by anything but
// '*' or '/' takes that character along, as an error token of two. A "//"
// comment ends after '\n', '\r' or "\r\n". A "/*" comment ends after the
// first "*/" past its opening; short of one, the reader reads up to the last
// character and takes it along, a closed comment if that is a '/'.
std::size_t json_comment_end(const char* text, std::size_t size, std::size_t at, bool& closed) {
    closed = false;
    if (at + 1 == size) return size;
    const char kind = text[at + 1];
    std::size_t i = at + 2;
    if (kind == '/') {
        closed = true;
        while (i < size) {
            const char c = text[i++];
            if (c == '\n') break;
            if (c == '\r') {
                if (i < size && text[i] == '\n') ++i;
                break;
            }
        }
    } else if (kind == '*') {
        while (i + 1 < size) {
            const char c = text[i++];
            if (c == '*' && text[i] == '/') break;
        }
        if (i < size) closed = text[i++] == '/';
    }
    return i;
}

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool json_nesting_within(const char* text, std::size_t size, int limit) {
    // The kinds of the openers counted, innermost last.
    std::string open;
    std::size_t i = 0;
    for (;;) {
        while (i < size && json_blank(text[i])) ++i;
        if (i == size) return true;
        const char c = text[i];
        if (c == '/') {
            bool closed = false;
            i = json_comment_end(text, size, i, closed);
            // Before the first value only comments are skipped; anything
            // else there is the first value, and it is no container.
            if (closed || !open.empty()) continue;
            return true;
        }
        if (c == '"') {
            i = json_string_end(text, size, i);
        } else if (c == '[' || c == '{') {
            // Every opener counts: the reader may take it for a value even
            // where a strict reading would not.
            if (limit < 0 || open.size() >= static_cast<std::size_t>(limit)) return false;
            open += c;
            ++i;
        } else {
            // A closer ends only an opener of its own kind: in an object the
            // reader takes any token after a comment, a ']' included, for the
            // separator between two members, and closes nothing with it.
            const char opener = c == ']' ? '[' : c == '}' ? '{' : '\0';
            if (!open.empty() && open.back() == opener) open.pop_back();
            ++i;
        }
        // The first value is read: what follows it is not.
        if (open.empty()) return true;
    }
}

bool command_text_is_json(const char* text, std::size_t size) {
    // Whatever is thrown while the text is read (out of memory; the reader's
    // own depth limit lies far past the count's) makes it a text the driver
    // could not read.
    try {
        // The reader recurses once per level: a deeper text would cost the
        // host thread more stack than its size may allow.
        if (!json_nesting_within(text, size, kMaxCommandNesting)) return false;
        Json::Reader reader;
        Json::Value root;
        // Comments are not collected: the parsed value is dropped anyway,
        // and collecting them is quadratic in their number.
        return reader.parse(text, text + size, root, false);
    } catch (...) {
        return false;
    }
}

namespace {

// Counts the collections yaml-cpp's parser has open; past the limit it stops
// the parser from inside, so the parser never recurses deeper than that.
class NestingGuard : public YAML::EventHandler {
public:
    struct TooDeep {};

    explicit NestingGuard(int limit) : limit_(limit) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        open();
    }
    void OnSequenceEnd() override { --depth_; }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        open();
    }
    void OnMapEnd() override { --depth_; }

private:
    void open() {
        if (++depth_ > limit_) throw TooDeep{};
    }

    int limit_;
    int depth_ = 0;
};

}  // namespace

bool yaml_nesting_within(const std::string& text, int limit) {
    std::istringstream in(text);
    NestingGuard guard(limit);
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(guard);
    } catch (const NestingGuard::TooDeep&) {
        return false;
    } catch (const YAML::Exception&) {
        // Refused within the limit: loading the text refuses it at the same
        // place, as deep as here, with yaml-cpp's own message.
    }
    return true;
}

}  // namespace kestrune_5_config
