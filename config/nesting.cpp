// Nesting bounds of command texts and YAML rule files.
#include "config/nesting.h"

#include <algorithm>
#include <cstring>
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
    // Within the bound the reader stays far below its own limit, the one
    // place it throws.
    Json::Reader reader;
    Json::Value root;
    // Comments are not collected: the parsed value is dropped anyway, and
    // collecting them is quadratic in their number.
    return reader.parse(text, text + size, root, false);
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
        end_document();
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
    // What may follow an indicator: yaml-cpp also takes its end-of-input
    // mark, the character 0x04, for the end there.
    bool indicator_end(std::size_t k) const { return ends_token(k) || at(k) == 0x04; }
    long col() const { return static_cast<long>(i_ - line_start_); }
    void skip_break() { i_ += u_[i_] == '\r' ? 2 : 1; }
    void to_line_end() {
        while (i_ < n_ && !is_break(i_)) ++i_;
    }
    // Each open flow collection counts twice: yaml-cpp may take a pending
    // candidate for a key at every open flow level as a key, a single-pair
    // map of its own, and the document as well, before it refuses a text.
    int depth() const {
        if (flow_.empty()) return static_cast<int>(levels_.size());
        const auto pairs = std::count(flow_.begin(), flow_.end(), 'm');
        return static_cast<int>(levels_.size() + 2 * flow_.size()) - static_cast<int>(pairs) + 1;
    }
    void note_depth() {
        const int depth = this->depth();
        best_ = std::max(best_, depth);
        if (!peak_.empty()) peak_.back() = std::max(peak_.back(), depth);
        if (best_ > limit_) i_ = n_;
    }
    long top() const { return levels_.empty() ? -1 : levels_.back().col; }

    // Where the document ends (a marker or the end of the text) inside flow
    // collections, yaml-cpp takes the pending candidate for a key of every
    // open flow level as a key before it refuses the text: each adds a
    // single-pair map below all that it read after the candidate.
    void end_document() {
        if (!flow_.empty()) {
            best_ += static_cast<int>(flow_.size()) + 1;
            if (best_ > limit_) i_ = n_;
        }
        levels_.clear();
        flow_.clear();
        peak_.clear();
        quote_ = 0;
        block_scalar_ = false;
        plain_open_ = false;
    }
    void push(long c, bool seq) {
        if (c > top() || (seq && c == top() && !levels_.back().seq)) {
            levels_.push_back({c, seq});
            note_depth();
        }
    }

    // One line from its first character; ends past its break.
    void line() {
        line_start_ = i_;
        props_ = false;
        closed_peak_ = 0;
        just_closed_peak_ = 0;
        std::size_t j = i_;
        while (j < n_ && u_[j] == ' ') ++j;
        const long indent = static_cast<long>(j - i_);
        std::size_t k = j;
        while (is_blank(k)) ++k;
        const bool blank = k >= n_ || is_break(k);

        if (indent == 0 && document_marker(j)) {
            end_document();
            if (best_ > limit_) return;
            i_ = j + 3;
            at_node_ = true;
            in_plain_ = false;
            block();
        } else if (quote_ != 0) {
            quoted();
        } else if (!flow_.empty()) {
            flow();
        } else if (blank) {
            to_line_end();
        } else if (block_scalar_ && block_body(indent)) {
            to_line_end();
        } else if (at(k) == '#') {
            // A comment line ends a block or plain scalar, and no level.
            block_scalar_ = false;
            plain_open_ = false;
            to_line_end();
        } else {
            block_scalar_ = false;
            if (plain_open_ && indent > top()) {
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
    bool block_body(long indent) {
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
            after_collection(c);
            if (c == '#' && comment_may_start()) {
                plain_open_ = false;
                in_plain_ = false;
                to_line_end();
                return;
            }
            if (c == ':' && (indicator_end(i_ + 1) || after_closed_)) {
                value_indicator();
                if (at_node_) {
                    // A value with no key before it is a map of its own, at
                    // any column: yaml-cpp nests ": : x" two deep.
                    levels_.push_back({props_ ? key_col_ : col(), false});
                    note_depth();
                } else {
                    push(key_col_, false);
                }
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
            // A key's map starts where the key's anchor or tag does.
            if (!props_) key_col_ = col();
            props_ = c == '!' || c == '&';
            if ((c == '-' || c == '?') && indicator_end(i_ + 1)) {
                push(col(), c == '-');
                ++i_;
            } else if (c == '[' || c == '{') {
                in_plain_ = false;
                open_flow(static_cast<char>(c));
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
            } else if (c == '!') {
                // A tag ends where its characters do; what follows starts
                // a token of its own, "!t[1]" a flow sequence.
                for (++i_; i_ < n_ && tag_char(u_[i_]);) ++i_;
            } else if (c == '&') {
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

    // A '#' starts a comment wherever a token may start; within a plain
    // scalar only after a blank.
    bool comment_may_start() const {
        return i_ == line_start_ || is_blank(i_ - 1) || at_node_ || after_closed_;
    }

    static bool tag_char(Unit c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c < 0x80 && std::strchr("-#;/?:@&=+$_.~*'()%!", static_cast<char>(c)) != nullptr &&
                c != 0);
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

    void open_flow(char kind) {
        flow_.push_back(kind);
        peak_.push_back(0);
        note_depth();
    }
    // Closes the innermost flow level; its deepest point stays with the
    // level around it, and with a key that it may turn out to be.
    void close_flow() {
        just_closed_peak_ = peak_.back();
        closed_peak_ = std::max(closed_peak_, peak_.back());
        flow_.pop_back();
        peak_.pop_back();
        if (!peak_.empty()) peak_.back() = std::max(peak_.back(), closed_peak_);
    }
    // A ':' later on the line of a closed collection, in the same entry, may
    // make it a key (yaml-cpp keeps it as a candidate even past text after
    // it): the map that opens encloses all the collection held.
    void value_indicator() {
        if (closed_peak_ > 0) {
            best_ = std::max(best_, closed_peak_ + 1);
            if (!peak_.empty()) peak_.back() = std::max(peak_.back(), closed_peak_ + 1);
        }
        if (best_ > limit_) i_ = n_;
    }
    // Any other token right after a closed collection, but an entry's end,
    // can also make yaml-cpp take the collection as a key before it refuses
    // the text.
    void after_collection(Unit c) {
        if (just_closed_peak_ > 0 && c != ',' && c != ']' && c != '}' && c != ':' && c != '#') {
            best_ = std::max(best_, just_closed_peak_ + 1);
            if (best_ > limit_) i_ = n_;
        }
        just_closed_peak_ = 0;
    }
    bool in_flow_sequence() const { return !flow_.empty() && flow_.back() == '['; }
    // Single-pair maps end with their entry.
    void close_pairs() {
        while (!flow_.empty() && flow_.back() == 'm') close_flow();
    }

    // Flow context from i_ until its outermost collection closes or the
    // line ends. A key in a flow sequence, and a value with no key before
    // it, open a single-pair map: a level of its own ('m') until the next
    // ',' or the collection's end.
    void flow() {
        while (i_ < n_ && !is_break(i_)) {
            const Unit c = u_[i_];
            if (is_blank(i_)) {
                ++i_;
                continue;
            }
            after_collection(c);
            if (c == '#' && comment_may_start()) {
                to_line_end();
            } else if (c == '[' || c == '{') {
                open_flow(static_cast<char>(c));
                at_node_ = true;
                ++i_;
            } else if (c == ']' || c == '}') {
                ++i_;
                close_pairs();
                if (!flow_.empty()) close_flow();
                at_node_ = false;
                after_closed_ = true;
                if (flow_.empty()) {
                    // A closed collection may be a key.
                    block();
                    return;
                }
            } else if (c == ',') {
                close_pairs();
                closed_peak_ = 0;
                just_closed_peak_ = 0;
                at_node_ = true;
                after_closed_ = false;
                ++i_;
            } else if ((c == ':' &&
                        (indicator_end(i_ + 1) || flow_indicator(at(i_ + 1)) || after_closed_)) ||
                       (c == '?' && indicator_end(i_ + 1))) {
                // Where a node starts; a '?' or '-' may also be text of a
                // plain scalar, so no quote is taken as one after those.
                if (c == ':') value_indicator();
                if (c == ':' && at_node_) {
                    open_flow('m');  // a value with no key: a map of its own
                } else if (in_flow_sequence()) {
                    open_flow('m');
                }
                at_node_ = c == ':';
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
                if (!flow_.empty()) {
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
    std::string flow_;          // open flow levels: '[', '{', or 'm' for a single-pair map
    std::vector<int> peak_;     // deepest point within each open flow level
    int closed_peak_ = 0;       // of the collections closed in this entry of the line
    int just_closed_peak_ = 0;  // of the collection that closed last, until a token follows
    int best_ = 0;
    Unit quote_ = 0;
    bool at_node_ = true;
    bool in_plain_ = false;
    bool plain_open_ = false;
    bool after_closed_ = false;
    long key_col_ = 0;
    bool props_ = false;  // an anchor or tag came first at the node position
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

// The units with every high surrogate joined to the unit after it.
std::vector<char32_t> surrogates_paired(const std::vector<char32_t>& units) {
    std::vector<char32_t> out;
    out.reserve(units.size());
    for (std::size_t k = 0; k < units.size(); ++k) {
        const bool high = units[k] >= 0xD800 && units[k] < 0xDC00;
        if (high && k + 1 < units.size()) {
            out.push_back(0x10000);
            ++k;
        } else {
            out.push_back(units[k]);
        }
    }
    return out;
}

}  // namespace

bool yaml_characters_countable(const std::string& text) {
    struct Mark {
        const char* bytes;
        std::size_t size, width;
        bool big_endian;
    };
    // Longest first: the UTF-32LE mark begins with the UTF-16LE one.
    static const Mark kMarks[] = {
        {"\x00\x00\xFE\xFF", 4, 4, true },
        {"\xFF\xFE\x00\x00", 4, 4, false},
        {"\xFE\xFF",         2, 2, true },
        {"\xFF\xFE",         2, 2, false},
    };
    const auto allowed = [](char32_t c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\r'; };
    for (const Mark& m : kMarks) {
        if (text.compare(0, m.size, m.bytes, m.size) == 0) {
            const std::vector<char32_t> units = units_of(text.substr(m.size), m.width, m.big_endian);
            return std::all_of(units.begin(), units.end(), allowed);
        }
    }
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return allowed(static_cast<unsigned char>(c)); });
}

bool yaml_nesting_within(const std::string& text, int limit) {
    if (!yaml_characters_countable(text)) return false;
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
            const std::vector<char32_t> units = units_of(text, width, big);
            if (!yaml_units_within(units, limit)) return false;
            // A high surrogate may take the unit after it along, whatever
            // that is, a line break included.
            if (width == 2 && !yaml_units_within(surrogates_paired(units), limit)) return false;
        }
    }
    return true;
}

}  // namespace kestrune_5_config
