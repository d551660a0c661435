// Inputs that the fuzz targets found mishandled, each kept as the case that
// shows the fault.
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>

#include "tests/rule_fixtures.h"
#include "tests/support.h"

namespace {

struct FuzzRegression : test::InScratchDir {};

// A directory passes the existence test of the search and opens as a
// stream, but reading it fails: that must reach the host as the YAML
// reader's error, not as a stream exception no host expects of a reader.
TEST_F(FuzzRegression, YamlCandidateThatIsADirectoryFailsAsABadFile) {
    std::filesystem::create_directories("ini/1001.yaml");
    for (int mode : {1, 3}) {
        test::Device d;
        d->data_id = 1001;
        std::string out;
        bool bad_file = false;
        out = test::stdout_of([&] {
            try {
                d->InitSetting(test::settings_with_mode(mode));
            } catch (const YAML::BadFile&) {
                bad_file = true;
            }
        });
        EXPECT_TRUE(bad_file) << "mode " << mode;
        EXPECT_EQ(test::after_rule_search(out), "before load\n") << "mode " << mode;
        EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 0) << "mode " << mode;
    }
}

}  // namespace
