// How deep yaml-cpp's parser nests collections while it reads a text's first
// document: the depth of its start and end events, which it emits as it
// recurses. Shared by the nesting tests and the nesting fuzz target.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace kestrune_5_test {

struct YamlDepth {
    int deepest = 0;  // levels reached, a refused text's included
    bool refused = false;
};

inline YamlDepth yaml_parser_depth(const std::string& text) {
    class Handler : public YAML::EventHandler {
    public:
        int deepest = 0;
        void OnDocumentStart(const YAML::Mark&) override {}
        void OnDocumentEnd() override {}
        void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
        void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
        void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                      const std::string&) override {}
        void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                             YAML::EmitterStyle::value) override {
            deepest = std::max(deepest, ++depth_);
        }
        void OnSequenceEnd() override { --depth_; }
        void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                        YAML::EmitterStyle::value) override {
            deepest = std::max(deepest, ++depth_);
        }
        void OnMapEnd() override { --depth_; }

    private:
        int depth_ = 0;
    };

    std::istringstream in(text);
    Handler handler;
    YamlDepth out;
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(handler);
    } catch (const YAML::Exception&) {
        out.refused = true;
    }
    out.deepest = handler.deepest;
    return out;
}

}  // namespace kestrune_5_test
