/*
 * Checks lexical path clean-up: separators, "." and ".." components, drive letters, server
 * prefixes and the length limit. The cases compare strings only, so no path has to exist.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vn/vnPath.h"

namespace {

// The copy into a string is made before the local array goes away.
std::string Normalise(const std::string& source) {
    char out[vnNormalisedPathSize];
    vnNormalisePath(out, source.c_str());
    return out;
}

struct Case {
    const char* source;
    const char* expected;
};

TEST(NormalisePath, Table) {
    // A ".." with nothing left to remove stays, even after a root: "/.." is unchanged. A drive
    // letter becomes lower case only when a separator follows, so "C:" stays and "C:/" gives
    // "c:/".
    const Case cases[] = {
        {"C:\\Users\\x\\AppData\\Local/Quenlar/Logs", "c:/Users/x/AppData/Local/Quenlar/Logs"},
        {"a/./b//c/", "a/b/c/"},
        {"a/b/../c", "a/c"},
        {"a/b/..", "a/"},
        {"../a", "../a"},
        {"a/..", ""},
        {"/a/..", "/"},
        {"/a/../b", "/b"},
        {"//srv/share/..", "//srv/"},
        {"", ""},
        // Beyond the examples.
        {"\\\\srv\\share\\x", "//srv/share/x"},
        {"///a", "//a"},
        {"/", "/"},
        {".", ""},
        {"./a", "a"},
        {"/.", "/"},
        {"a/.", "a/"},
        {"../../a/../b", "../../b"},
        {"a/../..", ".."},
        {"/..", "/.."},
        {"a/b/c/../../d", "a/d"},
        {"...", "..."},
        {"C:", "C:"},
        {"C:/", "c:/"},
        {"z:\\A", "z:/A"},
        {"1:/x", "1:/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(Normalise(c.source), c.expected) << "source: " << c.source;
}

TEST(NormalisePath, InPlaceGivesTheSameResults) {
    const char* sources[] = {"C:\\Users\\x\\AppData\\Local/Quenlar/Logs", "a/./b//c/", "//srv/share/..",
                             "a/b/.."};
    for (const char* source : sources) {
        char buffer[vnNormalisedPathSize];
        std::strcpy(buffer, source);
        // Source and target are the same array, so no character may be overwritten before it has
        // been read.
        vnNormalisePath(buffer, buffer);
        EXPECT_EQ(std::string(buffer), Normalise(source)) << source;
    }
}

TEST(NormalisePath, CutsAt779Characters) {
    const std::string longName(1000, 'x');
    EXPECT_EQ(Normalise(longName), longName.substr(0, 779));
    // ".." still removes a component whose characters were cut.
    EXPECT_EQ(Normalise("a/" + longName + "/../b"), "a/b");
    // 778 characters and the '/' fill the 779 places, so "abc" is dropped.
    const std::string prefix(778, 'p');
    EXPECT_EQ(Normalise(prefix + "/abc"), prefix + "/");
}

}  // namespace
