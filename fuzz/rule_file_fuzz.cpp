// Rule files found as the YAML or the INI candidate at one of the places
// the search looks, then InitSetting in modes 1 and 3, each followed by a
// poll cycle that runs the hooks on what was read. Most inputs are rule
// files written from the fuzzer's bytes: sections, entries with the names
// and values a site uses, and the YAML and INI forms the readers know (deep
// nesting, aliases, a byte-order mark, repeated keys, broken lines); the rest
// are taken as the file's bytes.
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz/harness.h"

namespace {

void write_file(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(name).parent_path());
    std::ofstream(name, std::ios::binary) << content;
}

const char* const kSections[] = {"AI", "ALARM", "ALARM", "AI", "other", "", "Ai"};

// Entry keys: analog data names of every member kind, cell alarm names
// (the first, the last and in between), comparison rules.
const char* const kKeys[] = {
    "环境温度",
    "5组设备-SOC",
    "5组设备-母线电压",
    "Y-DUX-5 1#电池电压",
    "Y-DUX-5 1#电池-掉线故障",
    "Y-DUX-5 254#电池-内阻低告警",
    "Y-DUX-5 17#电池-电压高告警",
    "Y-DUX-5 2#电池-温度高故障",
    "AlertArray",
    "更新时间",
    "5组设备-SOC_low",
    "环境温度_high",
    "Y-DUX-5 2#电池电压_eq",
    "5组设备-告警数_ne",
    "5组设备-电池节数_x",
    "无此信号",
    "短",
};

// Entry values: signal ids (which patch onto the ids the host has report
// settings for) with names, alarm ids with comparison words, and odd ones.
const char* const kValues[] = {
    "AI0000001,Ambient",
    "AI0000002,SOC",
    "AI0000101,Cell 1 voltage",
    "AI01,short",
    "A1,offline",
    "A9,lower",
    "A8,upper",
    "A7,equal",
    "A6,notequal",
    "A5,between",
    "A3",
    ",no id",
    "a , b",
    "a,b,c",
    "",
    "007",
    "\"quoted, with comma\"",
};

// A value of the entry: a known one, a fuzzer's text, or a YAML form.
std::string yaml_value(fuzz::Input& in) {
    switch (in.u8() % 10) {
    case 0:
        return in.text(16);
    case 1:
        return "[1, 2]";
    case 2:
        return "{a: 1}";
    case 3:
        return "&anchor " + std::string(in.pick(kValues));
    case 4:
        return "*anchor";
    case 5:
        return "\n    - x\n    - y";
    case 6: {
        static const char* const kForms[] = {
            "|\n    literal [ { \"\n    more\n", ">-\n    folded ]\n", "'single [ quoted'",
            "\"double { quoted\"", "\"across\n    lines [\"", "x # comment [ [",
        };
        return in.pick(kForms);
    }
    default:
        return in.pick(kValues);
    }
}

std::string key_text(fuzz::Input& in) {
    return (in.u8() % 8) == 0 ? in.text(12) : std::string(in.pick(kKeys));
}

// Pieces of YAML in any order: indicators, indentation, quotes, block
// scalars, comments, document markers and breaks, where a nesting count
// might lose its place.
std::string yaml_soup(fuzz::Input& in) {
    static const char* const kPieces[] = {
        "- ", "? ", ": ", "k: ", "AI:", "ALARM:", "[", "]", "{", "}", ", ", "\"", "'", "\\\"",
        "''", "#c", " # [ {\n", "|\n", ">-\n", "|2\n", "\n", "\r\n", "\r", "  ", "    ",
        "\t", "---\n", "...\n", "%YAML 1.2\n", "&a ", "*a", "!!str ", "x", "-", "\n  - ",
        "\n    ",
    };
    std::string text;
    for (size_t n = in.u8() % 96 + 1; n > 0 && !in.empty(); --n) {
        const uint8_t b = in.u8();
        const char* piece = kPieces[b % (sizeof kPieces / sizeof kPieces[0])];
        for (int r = b >= 0xE8 ? 24 : 1; r > 0; --r) text += piece;
    }
    return text;
}

// The same text in UTF-16 or UTF-32 with its byte-order mark, as yaml-cpp
// detects them (ASCII pieces only, so each byte is one character).
std::string wide(const std::string& text, int unit, bool big_endian) {
    std::string out = unit == 2 ? (big_endian ? "\xFE\xFF" : "\xFF\xFE")
                                : (big_endian ? std::string("\0\0\xFE\xFF", 4)
                                              : std::string("\xFF\xFE\0\0", 4));
    for (const char c : text) {
        std::string u(static_cast<size_t>(unit), '\0');
        u[big_endian ? u.size() - 1 : 0] = c;
        out += u;
    }
    return out;
}

// Nesting depth levels deep, in flow or block form, as a section's value.
std::string yaml_nesting(fuzz::Input& in) {
    const uint8_t shape = in.u8();
    // Half of them near the depths a reader may refuse, half far past them.
    const size_t depth = (shape & 0x40) != 0 ? in.u8() % 72 : in.u16() % 700;
    std::string text;
    if ((shape & 1) != 0) {
        text = " ";
        for (size_t i = 0; i < depth; ++i) text += (shape & 2) != 0 ? "{k: " : "[";
        text += "x";
        if ((shape & 4) == 0) {
            for (size_t i = 0; i < depth; ++i) text += (shape & 2) != 0 ? "}" : "]";
        }
        return text + "\n";
    }
    text = "\n";
    for (size_t i = 0; i < depth; ++i) {
        text += std::string(2 * (i + 1), ' ') + ((shape & 2) != 0 ? "- " : "k:") + "\n";
    }
    return text + std::string(2 * (depth + 1), ' ') + "x\n";
}

std::string yaml_file(fuzz::Input& in) {
    std::string text;
    const uint8_t kind = in.u8();
    if ((kind & 0x30) == 0x30) {
        const std::string soup = yaml_soup(in);
        if ((kind & 0xC0) == 0xC0) return wide(soup, (kind & 1) != 0 ? 4 : 2, (kind & 2) != 0);
        return soup;
    }
    if ((kind & 1) != 0) text += "\xEF\xBB\xBF";
    for (int sections = 1 + in.u8() % 3; sections > 0; --sections) {
        const uint8_t form = in.u8();
        text += in.pick(kSections);
        text += ":";
        switch (form % 8) {
        case 0:
            text += " just text\n";
            continue;
        case 1:
            text += yaml_nesting(in);
            continue;
        case 2:
            text += "\n  - a\n  - b\n";
            continue;
        case 3: {
            // Flow form.
            text += " {";
            for (int n = in.u8() % 4; n > 0; --n) {
                text += "\"" + key_text(in) + "\": \"" + in.pick(kValues) + "\", ";
            }
            text += "}\n";
            continue;
        }
        default:
            text += "\n";
            break;
        }
        for (int n = 1 + in.u8() % 8; n > 0; --n) {
            const std::string key = key_text(in);
            const bool quote = (in.u8() & 1) != 0;
            text += "  " + (quote ? "\"" + key + "\"" : key) + ": " + yaml_value(in) + "\n";
        }
    }
    switch (in.u8() % 8) {
    case 0:
        text += "--- second document\n";
        break;
    case 1:
        text += "bad: [unclosed\n";
        break;
    case 2:
        text = "a scalar document\n";
        break;
    case 3:
        text += "# a comment\n" + in.text(24);
        break;
    default:
        break;
    }
    return text;
}

std::string ini_file(fuzz::Input& in) {
    std::string text;
    if ((in.u8() & 1) != 0) text += "\xEF\xBB\xBF";
    if ((in.u8() & 3) == 0) text += "before = any section\n";
    for (int sections = 1 + in.u8() % 3; sections > 0; --sections) {
        text += "[" + std::string(in.pick(kSections)) + "]\n";
        for (int n = in.u8() % 8; n > 0; --n) {
            switch (in.u8() % 12) {
            case 0:
                text += "; comment\n";
                break;
            case 1:
                text += "# comment\n\n";
                break;
            case 2:
                text += "no equals sign\n";
                break;
            case 3:
                text += "= value without key\n";
                break;
            case 4:
                text += "[unmatched\n";
                break;
            case 5:
                text += in.text(16) + "\n";
                break;
            default: {
                const bool blanks = (in.u8() & 1) != 0;
                text += key_text(in) + (blanks ? " =  " : "=") + in.pick(kValues) + "\n";
                break;
            }
            }
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::setup_process();
    fuzz::Input in(data, size);
    const uint8_t selector = in.u8();
    const fuzz::RegisterSource values = fuzz::register_source(in);
    const bool ini = (selector & 1) != 0;
    std::string content;
    if ((selector & 0xC0) == 0xC0) {
        content = in.rest();
    } else {
        content = ini ? ini_file(in) : yaml_file(in);
    }

    std::error_code ec;
    std::filesystem::remove_all("ini", ec);
    const std::string ext = ini ? ".ini" : ".yaml";
    switch ((selector >> 1) % 4) {
    case 0:
        write_file("ini/1001" + ext, content);
        break;
    case 1:
        write_file("ini/kestrune_5" + ext, content);
        break;
    case 2:
        // The mode-word directories of modes 1 and 3.
        write_file("ini/ostrel/1001" + ext, content);
        write_file("ini/caddrin/1001" + ext, content);
        break;
    default:
        // No rule file at all (unless the directory below is made).
        break;
    }
    // A directory of a YAML candidate's name is found first and fails to read.
    if ((selector & 0x20) != 0) std::filesystem::create_directories("ini/1001.yaml", ec);

    fuzz::Device d;
    fuzz::preset_host_maps(d);
    d.set_mode(1);
    d.run_cycle(values);

    // Mode 3 on the same device keeps what mode 1 stored (and rebuilds no
    // object within the same second); on a new one it starts from empty maps.
    fuzz::Device fresh;
    fuzz::Device& d3 = (selector & 16) != 0 ? d : fresh;
    if (&d3 == &fresh) fuzz::preset_host_maps(fresh);
    d3.set_mode(3);
    d3.run_cycle(values);
    return 0;
}
