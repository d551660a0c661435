// The installed tree on its own: cmake --install into a fresh prefix, then the
// installed kestrune-host runs the installed plug-in against the simulated
// unit, with the stand-in host library found beside it at run time.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

using namespace std::chrono_literals;

std::string read_maps(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(HostInstall, InstalledHostRunsTheInstalledPlugInFromAnyPrefix) {
    test::TempDir dir;
    const std::string prefix = dir.file("prefix with blank");
    test::HostProcess install({"--install", KESTRUNE_BUILD_DIR, "--prefix", prefix},
                              KESTRUNE_CMAKE_COMMAND);
    ASSERT_EQ(install.finish(60s), 0) << install.out() << install.err();

    const std::string lib = prefix + "/" + KESTRUNE_INSTALL_LIBDIR + "/";
    const std::string host = prefix + "/" + KESTRUNE_INSTALL_BINDIR + "/kestrune-host";
    for (const std::string& f : {host, lib + "libkestrune_5.so", lib + "libkestrune_standin.so"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(f)) << f << "\n" << install.out();
    }

    const std::string example = std::string(KESTRUNE_SOURCE_DIR) + "/examples/mode1";
    test::HostProcess run({"--plugin", lib + "libkestrune_5.so", "--simulate", "--timeout", "300",
                           "--settings", example + "/settings.json", "--workdir", example,
                           "--interval", "600000"},
                          host);
    ASSERT_TRUE(run.wait_for("cycle 1 at", 30s)) << run.out() << run.err();
    EXPECT_NE(run.out().find(": 13 reads, image 2801 bytes, 5 boolean threshold calls"),
              std::string::npos)
        << run.out();
    // The libraries in the process are the installed ones, none of the build's.
    const std::string maps = read_maps(run.pid());
    EXPECT_NE(maps.find(lib + "libkestrune_standin.so"), std::string::npos) << maps;
    EXPECT_NE(maps.find(lib + "libkestrune_5.so"), std::string::npos) << maps;
    EXPECT_EQ(maps.find(std::string(KESTRUNE_BUILD_DIR) + "/"), std::string::npos) << maps;
    run.send(SIGTERM);
    EXPECT_EQ(run.finish(30s), 0) << run.err();
}

}  // namespace
