// Rule file: the first of eight candidates under ./ini/, read as YAML or
// INI by its name's ending, into ai_map and alarm_map.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>
#include <utility>

#include <yaml-cpp/yaml.h>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "config/nesting.h"
#include "device/kestrune_5.h"

namespace {

using AiMap = std::map<std::string, std::pair<std::string, std::string>>;
using AlarmMap = std::map<std::string, std::string>;

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Signal id and signal name; the name keeps any further commas, and blanks
// around the comma are part of the texts.
std::pair<std::string, std::string> split_ai_value(const std::string& value) {
    const std::string::size_type comma = value.find(',');
    if (comma == std::string::npos) return {value, value};
    return {value.substr(0, comma), value.substr(comma + 1)};
}

std::string alarm_id_of(const std::string& value) { return value.substr(0, value.find(',')); }

// Empty when no candidate exists.
std::string find_rule_file(const std::string& id, const std::string& model, const char* word) {
    const std::string dirs[] = {"./ini/", std::string("./ini/") + word + "/"};
    for (const std::string& dir : dirs) {
        for (const std::string& stem : {id, model}) {
            for (const char* ext : {".yaml", ".ini"}) {
                const std::string candidate = dir + stem + ext;
                std::cout << "test ini/yaml:" << candidate << std::endl;
                if (::access(candidate.c_str(), F_OK) == 0) return candidate;
            }
        }
    }
    return {};
}

// What YAML::LoadFile does, but with the file read before yaml-cpp sees
// it: yaml-cpp leaks its read buffer when the stream fails under it, as a
// directory's does. A file that opens but cannot be read fails as one that
// cannot be opened: istream::read turns the buffer's exception into badbit,
// where an iterator would let an I/O error out to the host.
YAML::Node load_yaml_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) throw YAML::BadFile(name);
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw YAML::BadFile(name);
    // yaml-cpp recurses once per level and refuses only far deeper than a
    // host thread's stack allows.
    if (!kestrune_5_config::yaml_nesting_within(text, kestrune_5_config::kMaxRuleFileNesting)) {
        throw YAML::ParserException(YAML::Mark::null_mark(),
                                    "nested deeper than " +
                                        std::to_string(kestrune_5_config::kMaxRuleFileNesting) +
                                        " levels: " + name);
    }
    return YAML::Load(text);
}

void read_yaml_rules(const std::string& name, int mode, AiMap& ai_map, AlarmMap& alarm_map) {
    std::cout << "before load" << std::endl;
    const YAML::Node doc = load_yaml_file(name);
    std::cout << "after load" << std::endl;

    // The key goes in before its value converts: an entry whose value fails
    // stays behind with empty texts, as the error leaves it.
    if (mode == 1) {
        const YAML::Node ai = doc["AI"];
        if (ai.IsDefined()) {
            for (const auto& entry : ai) {
                auto& slot = ai_map[entry.first.as<std::string>()];
                slot = split_ai_value(entry.second.as<std::string>());
            }
        }
    }

    std::cout << "before parse alarm" << std::endl;
    const YAML::Node alarms = doc["ALARM"];
    if (alarms.IsDefined() && (mode == 1 || mode == 3)) {
        for (const auto& entry : alarms) {
            const std::string key = entry.first.as<std::string>();
            std::string& slot = alarm_map[key];
            if (mode == 1) {
                slot = alarm_id_of(entry.second.as<std::string>());
                std::cout << "parse alarm:" << key << " >> " << slot << std::endl;
            } else {
                slot = entry.second.as<std::string>();
            }
        }
    }
    std::cout << "after parse alarm" << std::endl;
}

// The bytes taken off the front of a file while looking for the mark, then
// the rest of it, so that a file that only starts like a mark reads whole
// from a stream that cannot go back, as a pipe cannot.
class RejoinedBuffer : public std::streambuf {
public:
    RejoinedBuffer(std::string head, std::streambuf* rest) : head_(std::move(head)), rest_(rest) {
        setg(head_.data(), head_.data(), head_.data() + head_.size());
    }

protected:
    // A byte at a time from the rest: a read error of the file's buffer
    // passes to the stream as it would from the file itself.
    int_type underflow() override {
        const int_type c = rest_->sbumpc();
        if (traits_type::eq_int_type(c, traits_type::eof())) return c;
        next_ = traits_type::to_char_type(c);
        setg(&next_, &next_, &next_ + 1);
        return c;
    }

private:
    std::string head_;
    std::streambuf* rest_;
    char next_ = 0;
};

// read_ini of the named file, with the same errors, but past a leading UTF-8
// byte-order mark, which the INI reader would take as part of a key. A file
// without one is read from its first byte, as the reader reads it by name.
// The mark is looked for a byte at a time, never seeking back.
void read_ini_file(const std::string& name, boost::property_tree::ptree& tree) {
    namespace ini = boost::property_tree::ini_parser;
    std::ifstream stream(name);
    if (!stream) BOOST_PROPERTY_TREE_THROW(ini::ini_parser_error("cannot open file", name, 0));
    static const char kMark[] = "\xEF\xBB\xBF";
    std::string taken;
    while (taken.size() < 3 &&
           stream.peek() == std::char_traits<char>::to_int_type(kMark[taken.size()])) {
        taken += static_cast<char>(stream.get());
    }
    // The end of the file, or a read error, met while looking: the reader
    // meets it again and reports it as it would.
    stream.clear();
    try {
        if (taken.empty() || taken.size() == 3) {
            ini::read_ini(stream, tree);
        } else {
            RejoinedBuffer whole(taken, stream.rdbuf());
            std::istream rejoined(&whole);
            ini::read_ini(rejoined, tree);
        }
    } catch (const ini::ini_parser_error& e) {
        BOOST_PROPERTY_TREE_THROW(ini::ini_parser_error(e.message(), name, e.line()));
    }
}

void read_ini_rules(const std::string& name, int mode, AiMap& ai_map, AlarmMap& alarm_map) {
    boost::property_tree::ptree tree;
    read_ini_file(name, tree);

    // get_child raises the reader's "No such node" for a section the mode
    // needs; an empty section was already dropped by the reader.
    if (mode == 1) {
        for (const auto& entry : tree.get_child("AI")) {
            ai_map[entry.first] = split_ai_value(entry.second.data());
        }
        for (const auto& entry : tree.get_child("ALARM")) {
            alarm_map[entry.first] = alarm_id_of(entry.second.data());
        }
    } else if (mode == 3) {
        for (const auto& entry : tree.get_child("ALARM")) {
            alarm_map[entry.first] = entry.second.data();
        }
    }
}

}  // namespace

template <class Record, class Protocol, int DataType>
void UniDataDevice<Record, Protocol, DataType>::LoadRuleFile(const char* mode_word) {
    const std::string id = boost::lexical_cast<std::string>(this->data_id);
    const std::string name = find_rule_file(id, this->device_type, mode_word);
    if (name.empty()) {
        std::cout << "data_id:" << this->data_id << " model:" << this->device_type
                  << " b ini not found" << std::endl;
    }
    std::cout << "parse ini/yaml filename:" << name << std::endl;
    if (name.empty()) return;

    if (ends_with(name, ".yaml")) {
        read_yaml_rules(name, b_mode_, ai_map, alarm_map);
    } else if (ends_with(name, ".ini")) {
        read_ini_rules(name, b_mode_, ai_map, alarm_map);
    }

    std::cout << "AI " << this->data_id << std::endl;
    for (const auto& entry : ai_map) {
        std::cout << "first:" << entry.first << " second:" << entry.second.first
                  << " name:" << entry.second.second << std::endl;
    }
}

template void kestrune_5_base::LoadRuleFile(const char*);
