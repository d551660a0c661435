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

// Index just past a comment that starts at at ("//" or "/*"), as jsoncpp
// reads it: a "//" comment ends at '\n' or '\r', an unclosed "/*" runs to
// the end.
std::size_t json_comment_end(const char* text, std::size_t size, std::size_t at) {
    if (text[at + 1] == '*') {
        for (std::size_t i = at + 2; i + 1 < size; ++i) {
            if (text[i] == '*' && text[i + 1] == '/') return i + 2;
        }
        return size;
    }
    std::size_t i = at + 2;
    while (i < size && text[i] != '\n' && text[i] != '\r') ++i;
    return i;
}

bool json_comment_at(const char* text, std::size_t size, std::size_t at) {
    return text[at] == '/' && at + 1 < size && (text[at + 1] == '*' || text[at + 1] == '/');
}

}  // namespace

bool json_nesting_within(const char* text, std::size_t size, int limit) {
    std::size_t i = 0;
    while (i < size) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (json_comment_at(text, size, i)) {
            i = json_comment_end(text, size, i);
        } else {
            break;
        }
    }
    // A scalar first value ends the read before any bracket after it.
    if (i == size || (text[i] != '[' && text[i] != '{')) return true;

    int depth = 0;
    while (i < size) {
        const char c = text[i];
        if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            if (--depth == 0) return true;
        } else if (c == '"') {
            for (++i; i < size && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
        } else if (json_comment_at(text, size, i)) {
            i = json_comment_end(text, size, i);
            continue;
        }
        ++i;
    }
    return true;
}

bool command_text_is_json(const char* text, std::size_t size) {
    // The reader recurses once per level: a deeper text would cost the host
    // thread more stack than its size may allow.
    if (!json_nesting_within(text, size, kMaxCommandNesting)) return false;
    // Within the bound the reader stays far below its own limit, the one
    // place it throws.
    Json::Reader reader;
    Json::Value root;
    // Comments are not collected: the parsed value is dropped anyway, and
    // collecting them is quadratic in their number.
    return reader.parse(text, text + size, root, false);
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
