// Nesting bounds of command texts and YAML rule files.
#include "config/nesting.h"

#include <algorithm>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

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
    Json::Reader reader;
    Json::Value root;
    try {
        // Comments are not collected: the parsed value is dropped anyway, and
        // collecting them is quadratic in their number.
        return reader.parse(text, text + size, root, false);
    } catch (const Json::RuntimeError&) {
        // The reader throws instead of failing on nesting past its own limit.
        return false;
    }
}

namespace {

// One pass over the text's characters (bytes, or code units of a UTF-16 or
// UTF-32 reading), keeping the block levels as a stack of columns the way
// yaml-cpp keeps its indentation, and the flow depth. Breaks are "\n" and
// "\r\n" as for yaml-cpp; a lone '\r' is an ordinary character there.
template <class Unit>
class YamlDepth {
public:
    // With quotes_end_at_line_end a quoted scalar hides at most the rest of
    // its line: the bound for a quote that opens where yaml-cpp sees text.
    YamlDepth(const Unit* text, std::size_t size, int limit, bool quotes_end_at_line_end)
        : u_(text), n_(size), limit_(limit), short_quotes_(quotes_end_at_line_end) {}

    // Whether the text stays within the limit; stops at the first level past it.
    bool within() {
        if (n_ > 0 && static_cast<char32_t>(u_[0]) == 0xFEFF) i_ = 1;
        while (i_ < n_) line();
        return best_ <= limit_;
    }

private:
    struct Level {
        long col;
        bool seq;
    };

    Unit at(std::size_t k) const { return k < n_ ? u_[k] : Unit(0); }
    bool is_break(std::size_t k) const {
        return k < n_ && (u_[k] == '\n' || (u_[k] == '\r' && at(k + 1) == '\n'));
    }
    bool is_blank(std::size_t k) const { return k < n_ && (u_[k] == ' ' || u_[k] == '\t'); }
    // Blank, a break or the end: what must follow an indicator.
    bool ends_token(std::size_t k) const { return k >= n_ || is_blank(k) || is_break(k); }
    long col() const { return static_cast<long>(i_ - line_start_); }
    void skip_break() { i_ += u_[i_] == '\r' ? 2 : 1; }
    void to_line_end() {
        while (i_ < n_ && !is_break(i_)) ++i_;
    }
    void note_depth() {
        best_ = std::max(best_, static_cast<int>(levels_.size()) + flow_);
        if (best_ > limit_) i_ = n_;
    }
    long top() const { return levels_.empty() ? -1 : levels_.back().col; }
    void push(long c, bool seq) {
        if (c > top() || (seq && c == top() && !levels_.back().seq)) {
            levels_.push_back({c, seq});
            note_depth();
        }
    }

    // One line from its first character; ends past its break.
    void line() {
        line_start_ = i_;
        std::size_t j = i_;
        while (j < n_ && u_[j] == ' ') ++j;
        const long indent = static_cast<long>(j - i_);
        std::size_t k = j;
        while (is_blank(k)) ++k;
        const bool blank = k >= n_ || is_break(k);

        if (quote_ != 0) {
            quoted();
        } else if (flow_ > 0) {
            flow();
        } else if (blank) {
            to_line_end();
        } else if (block_scalar_ && block_body(indent, j)) {
            to_line_end();
        } else {
            block_scalar_ = false;
            if (indent == 0 && document_marker(j)) {
                levels_.clear();
                plain_open_ = false;
                i_ = j + 3;
                at_node_ = true;
                block();
            } else if (plain_open_ && indent > top()) {
                // A more-indented line goes on with the plain scalar before it.
                i_ = j;
                at_node_ = false;
                in_plain_ = true;
                block();
            } else {
                plain_open_ = false;
                while (!levels_.empty() &&
                       (top() > indent || (top() == indent && levels_.back().seq &&
                                           !(at(j) == '-' && ends_token(j + 1))))) {
                    levels_.pop_back();
                }
                i_ = j;
                if (indent == 0 && levels_.empty() && at(j) == '%') {
                    to_line_end();  // directive
                } else {
                    at_node_ = true;
                    in_plain_ = false;
                    block();
                }
            }
        }
        if (i_ < n_) skip_break();
    }

    bool document_marker(std::size_t j) const {
        const Unit c = at(j);
        return (c == '-' || c == '.') && at(j + 1) == c && at(j + 2) == c && ends_token(j + 3);
    }

    // Whether a line of the given indentation belongs to the block scalar
    // whose header came last; sets the content indentation on its first
    // line as yaml-cpp does.
    bool block_body(long indent, std::size_t first) {
        if (indent == 0 && document_marker(first)) return false;
        if (content_indent_ < 0) {
            if (explicit_indent_ > 0) {
                content_indent_ = std::max(block_owner_, 0L) + explicit_indent_;
            } else {
                if (indent <= block_owner_) return false;
                content_indent_ = indent;
            }
        }
        return indent >= content_indent_;
    }

    // Block context from i_ to the end of the line.
    void block() {
        while (i_ < n_ && !is_break(i_)) {
            const Unit c = u_[i_];
            if (is_blank(i_)) {
                ++i_;
                continue;
            }
            if (c == '#' && (i_ == line_start_ || is_blank(i_ - 1))) {
                plain_open_ = false;
                in_plain_ = false;
                to_line_end();
                return;
            }
            if (c == ':' && (ends_token(i_ + 1) || after_closed_)) {
                push(at_node_ ? col() : key_col_, false);
                in_plain_ = false;
                after_closed_ = false;
                at_node_ = true;
                ++i_;
                continue;
            }
            after_closed_ = false;
            if (!at_node_) {
                in_plain_ = true;
                ++i_;
                continue;
            }
            key_col_ = col();
            if ((c == '-' || c == '?') && ends_token(i_ + 1)) {
                push(col(), c == '-');
                ++i_;
            } else if (c == '[' || c == '{') {
                in_plain_ = false;
                ++flow_;
                note_depth();
                ++i_;
                at_node_ = true;
                flow();
                return;
            } else if (c == '"' || c == '\'') {
                quote_ = c;
                plain_open_ = false;
                ++i_;
                quoted();
                return;
            } else if (c == '|' || c == '>') {
                block_header();
                return;
            } else if (c == '&' || c == '!') {
                while (i_ < n_ && !ends_token(i_) && !flow_indicator(u_[i_])) ++i_;
            } else {
                at_node_ = false;
                in_plain_ = true;
                ++i_;
            }
        }
        plain_open_ = in_plain_;
        in_plain_ = false;
    }

    static bool flow_indicator(Unit c) {
        return c == '[' || c == ']' || c == '{' || c == '}' || c == ',';
    }

    void block_header() {
        explicit_indent_ = 0;
        for (++i_; i_ < n_ && !is_break(i_) && !is_blank(i_); ++i_) {
            if (u_[i_] >= '1' && u_[i_] <= '9' && explicit_indent_ == 0) {
                explicit_indent_ = static_cast<long>(u_[i_] - '0');
            }
        }
        to_line_end();
        block_scalar_ = true;
        block_owner_ = top();
        content_indent_ = -1;
        plain_open_ = false;
    }

    // Flow context from i_ until its outermost collection closes or the
    // line ends.
    void flow() {
        while (i_ < n_ && !is_break(i_)) {
            const Unit c = u_[i_];
            if (is_blank(i_)) {
                ++i_;
            } else if (c == '#' && (i_ == line_start_ || is_blank(i_ - 1))) {
                to_line_end();
            } else if (c == '[' || c == '{') {
                ++flow_;
                note_depth();
                at_node_ = true;
                ++i_;
            } else if (c == ']' || c == '}') {
                ++i_;
                if (--flow_ == 0) {
                    // A closed collection may be a key.
                    at_node_ = false;
                    after_closed_ = true;
                    block();
                    return;
                }
                at_node_ = false;
                after_closed_ = true;
            } else if (c == ',' || (c == ':' && (ends_token(i_ + 1) || flow_indicator(at(i_ + 1)) ||
                                                 after_closed_))) {
                // Where a node starts; a '?' or '-' may be text of a plain
                // scalar, so a quote after one is not taken as one.
                at_node_ = true;
                after_closed_ = false;
                ++i_;
            } else if (at_node_ && (c == '"' || c == '\'')) {
                quote_ = c;
                ++i_;
                quoted();
                return;
            } else {
                at_node_ = false;
                after_closed_ = false;
                ++i_;
            }
        }
    }

    // Inside a quoted scalar: to its closing quote, then on in the context
    // it opened in; or to the end of the line.
    void quoted() {
        while (i_ < n_ && !is_break(i_)) {
            const Unit c = u_[i_];
            if (quote_ == '"' && c == '\\') {
                i_ += is_break(i_ + 1) ? 1 : 2;
                continue;
            }
            if (c == quote_) {
                if (quote_ == '\'' && at(i_ + 1) == '\'') {
                    i_ += 2;
                    continue;
                }
                ++i_;
                quote_ = 0;
                at_node_ = false;
                after_closed_ = true;
                if (flow_ > 0) {
                    flow();
                } else {
                    block();
                }
                return;
            }
            ++i_;
        }
        if (short_quotes_) {
            quote_ = 0;
            plain_open_ = false;
        }
    }

    const Unit* u_;
    std::size_t n_;
    int limit_;
    bool short_quotes_;
    std::size_t i_ = 0;
    std::size_t line_start_ = 0;
    std::vector<Level> levels_;
    int flow_ = 0;
    int best_ = 0;
    Unit quote_ = 0;
    bool at_node_ = true;
    bool in_plain_ = false;
    bool plain_open_ = false;
    bool after_closed_ = false;
    long key_col_ = 0;
    bool block_scalar_ = false;
    long block_owner_ = -1;
    long explicit_indent_ = 0;
    long content_indent_ = -1;
};

template <class Unit>
bool yaml_units_within(const std::vector<Unit>& units, int limit) {
    return YamlDepth<Unit>(units.data(), units.size(), limit, false).within() &&
           YamlDepth<Unit>(units.data(), units.size(), limit, true).within();
}

// The text read as code units of width bytes in the given byte order.
std::vector<char32_t> units_of(const std::string& text, std::size_t width, bool big_endian) {
    std::vector<char32_t> out(text.size() / width);
    for (std::size_t k = 0; k < out.size(); ++k) {
        char32_t v = 0;
        for (std::size_t b = 0; b < width; ++b) {
            const std::size_t byte = big_endian ? b : width - 1 - b;
            v = v << 8 | static_cast<unsigned char>(text[k * width + byte]);
        }
        out[k] = v;
    }
    return out;
}

}  // namespace

bool yaml_nesting_within(const std::string& text, int limit) {
    std::vector<unsigned char> bytes(text.begin(), text.end());
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        bytes.erase(bytes.begin(), bytes.begin() + 3);
    }
    if (!yaml_units_within(bytes, limit)) return false;
    // yaml-cpp reads UTF-16 and UTF-32 as well, told by a mark or by zero
    // bytes; only such a text has zero bytes, and each of its readings must
    // stay within the limit.
    if (text.find('\0') == std::string::npos) return true;
    for (const std::size_t width : {std::size_t{2}, std::size_t{4}}) {
        for (const bool big : {false, true}) {
            if (!yaml_units_within(units_of(text, width, big), limit)) return false;
        }
    }
    return true;
}

}  // namespace kestrune_5_config
