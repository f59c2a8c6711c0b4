/*
 * Checks the build's version strings, the folder that resources are looked up in, with and without
 * an environment override, and the form and uniqueness of random UUIDs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/Bundle.h"
#include "base/Uuid.h"

#include <regex>
#include <set>

using namespace quorvel;
namespace fs = std::filesystem;

TEST(BundleTest, versionComesFromTheBuild) {
    EXPECT_FALSE(Bundle::version().empty());
    EXPECT_FALSE(Bundle::buildNumber().empty());
}

TEST(BundleTest, resourcesFollowTheOverrideElseTheBuildTree) {
    fs::path dir = fs::temp_directory_path() / ("quorvel-res-" + std::to_string(::getpid()));
    fs::create_directories(dir / "Localization");
    ::setenv("QUORVEL_RESOURCES", dir.c_str(), 1);
    // The same process asks again below without the variable, so the folder must follow the
    // environment at each call.
    EXPECT_EQ(Bundle::resourceDir(), dir);
    EXPECT_FALSE(Bundle::resource("Localization/xx.json"));

    // Without the override the build tree's resources are found from the executable.
    ::unsetenv("QUORVEL_RESOURCES");
    auto found = Bundle::resourceDir();
    ASSERT_TRUE(found);
    EXPECT_TRUE(fs::is_directory(*found / "Localization"));
    fs::remove_all(dir);
}

TEST(UuidTest, randomUuidsAreCanonicalUpperCaseVersion4) {
    std::set<std::string> seen;
    // The fixed 4 is the version digit; 8, 9, A or B carries the variant bits. Lower case fails.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    for (int i = 0; i < 100; ++i) {
        std::string u = Uuid::random();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}
